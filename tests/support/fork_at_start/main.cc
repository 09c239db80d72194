// Forks first thing in main, as a test's child runner may, and lets the child allocate and
// start a thread. A thread that the program's libraries start before main and that is still
// starting at the fork can leave a lock of the allocator held in the child, which then waits
// for it forever. Exit status: 0 when the child ended by itself, 1 when it hung.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main() {
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    std::vector<std::string> blocks;
    for (int i = 0; i < 4000; i++) blocks.emplace_back(static_cast<size_t>(i % 997 + 1), 'x');
    std::thread([] { std::vector<char> v(4096); }).join();
    ::_exit(0);
  }
  for (int waited = 0; waited < 1000; waited++) {  // up to 10 s
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::puts("the child forked at the start hung");
  return 1;
}
