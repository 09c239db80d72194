// The multi-file output ("multifile"): a full log plus one file per level named in "separate".
//
// The settings are those of the file output, plus "separate": a list of level names ("error",
// "debug", ...: exactly as in the level table, case included). With the full log db.log and
// "separate" holding "error", error messages go to db.log and db.error.log. Every file is a file
// output of its own that rotates and is cleaned up under the full log's settings; a level file
// that cannot be opened receives nothing, and write failures are never reported.
#include <algorithm>

#include "log/file.h"
#include "log/json.h"
#include "log/outputs.h"
#include "log/text.h"

namespace zelvane {
namespace {

class multiFileLogWriter : public LogAdapter {
 public:
  explicit multiFileLogWriter(fileLogEnv env) : env_(std::move(env)) {}

  void Destroy() override {
    for (auto& w : writers_)
      if (w) w->Destroy();
  }
  void Flush() override {
    for (auto& w : writers_)
      if (w) w->Flush();
  }

  error Init(const std::string& config) override {
    auto full = std::make_unique<fileLogWriter>(env_);
    if (error e = full->Init(config)) return e;
    fullLogWriter_ = full.get();
    writers_[kFull] = std::move(full);

    ojson settings;
    (void)parseJson(config, settings);
    (void)readSettings(config, {{"separate", bind(Separate)}});
    if (!settings.is_object()) return nullptr;
    for (int level = 0; level < kFull; ++level) {
      bool chosen = false;
      for (const auto& name : Separate) chosen = chosen || name == levelNames[level];
      if (!chosen) continue;
      ojson own = withoutKeys(settings, {"filename", "level"});
      own["filename"] = fullLogWriter_->fileNameOnly() + "." + levelNames[level] + fullLogWriter_->suffix();
      own["level"] = level;
      auto w = std::make_unique<fileLogWriter>(env_);
      if (w->Init(jsonDump(own))) continue;  // that level then has no file
      writers_[level] = std::move(w);
    }
    return nullptr;
  }

  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (fullLogWriter_) (void)fullLogWriter_->WriteMsg(when, msg, level);
    if (level >= 0 && level < kFull && writers_[level]) (void)writers_[level]->WriteMsg(when, msg, level);
    return nullptr;
  }

 private:
  static constexpr int kFull = 8;  // the place of the full log

  // A copy of `j` without the members whose keys match `keys` in any letter case, so the keys
  // set afterwards are the only ones the file output reads.
  static ojson withoutKeys(const ojson& j, std::initializer_list<const char*> keys) {
    ojson out = ojson::object();
    for (const auto& [k, v] : j.items()) {
      bool drop = false;
      for (const char* key : keys) {
        drop = drop || equalFold(k, key);
      }
      if (!drop) out[k] = v;
    }
    return out;
  }

  const fileLogEnv env_;
  std::unique_ptr<fileLogWriter> writers_[kFull + 1];
  fileLogWriter* fullLogWriter_ = nullptr;
  std::vector<std::string> Separate;
};

}  // namespace

std::unique_ptr<LogAdapter> newMultiFileWriter(fileLogEnv env) { return std::make_unique<multiFileLogWriter>(std::move(env)); }

}  // namespace zelvane
