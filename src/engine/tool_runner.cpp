// Child processes through posix_spawn. The child gets /dev/null as standard
// input and the write end of one pipe as both standard output and standard
// error, so the parent reads everything the tool writes, in the order it was
// written, from a single descriptor. The parent reads to end of file (no time
// limit) and then reaps the child, so no zombie is left behind.
//
// The child keeps only descriptors 0 to 2: sockets of the service (listener,
// HTTP and WebSocket connections, the MongoDB pool) are closed in it, so a
// tool that runs for minutes never holds a connection open that the service
// has closed. The pipe ends are also opened close-on-exec, so a tool started
// by another thread at the same moment never inherits this run's pipe.
#include "engine/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>  // sigdescr_np
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "engine/os_file.h"

extern char** environ;

namespace kestrune::engine {
namespace {

// A posix_spawn settings object, set up on construction and released on
// destruction (only when set-up worked).
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&obj_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &obj_; }

 private:
  T obj_;
  bool ok_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

bool HasSlash(const std::string& program) { return program.find('/') != std::string::npos; }

// The text of a failure to start the program at all.
Error StartError(const std::string& program, int err) {
  if (!HasSlash(program)) {
    if (err == ENOENT) return Error{"exec: \"" + program + "\": executable file not found in $PATH"};
    return OsError("exec", "\"" + program + "\"", err);
  }
  return OsError("fork/exec", program, err);
}

std::string SignalName(int sig) {
  const char* desc = ::sigdescr_np(sig);
  if (desc == nullptr) return "signal " + std::to_string(sig);
  std::string text = desc;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The child starts with default dispositions for the signals a service
// commonly ignores or handles, and with nothing blocked.
Status PrepareAttributes(SpawnAttr& attr) {
  if (!attr.ok()) return Error{"posix_spawnattr_init failed"};
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  if (::posix_spawnattr_setsigdefault(attr.get(), &defaults) != 0 ||
      ::posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
      ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
    return Error{"posix_spawnattr setup failed"};
  }
  return Ok();
}

void ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

Status WaitFor(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Error{"wait: " + std::generic_category().message(errno)};
  }
  if (WIFEXITED(wstatus)) {
    const int code = WEXITSTATUS(wstatus);
    if (code == 0) return Ok();
    return Error{"exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(wstatus)) return Error{"signal: " + SignalName(WTERMSIG(wstatus))};
  return Error{"wait: unexpected child status " + std::to_string(wstatus)};
}

}  // namespace

std::string ChooseTool(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return "./" + name;
  return name;
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun run;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.status = Error{"pipe: " + std::generic_category().message(errno)};
    return run;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  FileActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    run.status = Error{"posix_spawn file actions setup failed"};
    return run;
  }
  SpawnAttr attr;
  if (Status s = PrepareAttributes(attr); !s) {
    run.status = s;
    return run;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // posix_spawnp searches PATH only for a name without a slash; "./tool"
  // is started as given.
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  writeEnd.Close();  // the child holds the only write end now
  if (err != 0) {
    run.status = StartError(program, err);
    return run;
  }

  ReadAll(readEnd.get(), run.output);
  readEnd.Close();
  run.status = WaitFor(pid);
  return run;
}

}  // namespace kestrune::engine
