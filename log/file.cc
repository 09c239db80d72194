// The file log output. (Rotation and old-log deletion: to be completed.)
#include <fcntl.h>
#include <unistd.h>

#include "log/logger.h"

namespace zelvane {
namespace {

class fileLogWriter : public LogAdapter {
 public:
  void Destroy() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Flush() override {
    if (fd_ >= 0) ::fsync(fd_);
  }
  error Init(const std::string& config) override { return Errors("file output not built yet"); }
  error WriteMsg(LogTime when, const std::string& msg, int level) override { return nullptr; }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<LogAdapter> newFileWriter() { return std::make_unique<fileLogWriter>(); }

}  // namespace zelvane
