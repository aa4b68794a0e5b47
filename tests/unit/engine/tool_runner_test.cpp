#include "engine/tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;

using kestrune::testing::TempDir;

void WriteScript(const fs::path& p, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, perms);
}

// Runs the test body in `dir` and restores the previous working directory.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts `dir` first on PATH for the life of the object.
class PathFirst {
 public:
  explicit PathFirst(const fs::path& dir) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

size_t OpenFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

ToolRun Sh(const std::string& script) { return RunTool("/bin/sh", {"-c", script}); }

TEST(ToolRunner, ExitStatusText) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ToolRun run = Sh(c.script);
    if (c.error.empty()) {
      EXPECT_TRUE(run.status.ok()) << run.status;
    } else {
      ASSERT_FALSE(run.status.ok());
      EXPECT_EQ(run.status.error().text, c.error);
    }
  }
}

TEST(ToolRunner, CapturesStdoutAndStderrTogetherInOrder) {
  // Each write lands in the one pipe as it happens, so the interleaving of
  // the two streams survives.
  const ToolRun run = Sh("echo one; echo two >&2; echo three; echo four >&2; exit 2");
  EXPECT_EQ(run.output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(run.status, Status(Error{"exit status 2"}));
}

TEST(ToolRunner, PassesArgumentsVerbatimWithoutAShell) {
  const ToolRun run = RunTool("printf", {"[%s]\n", "a b", "$HOME", "x;y", "", "*"});
  ASSERT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "[a b]\n[$HOME]\n[x;y]\n[]\n[*]\n");
}

TEST(ToolRunner, StandardInputIsEmpty) {
  // Give this process a standard input with data in it; the child must not
  // see it (cat copies its standard input, and /dev/null gives nothing).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "leaked\n", 7), 7);
  ::close(fds[1]);
  const int savedStdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  const ToolRun run = RunTool("cat", {});
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ASSERT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "");
}

TEST(ToolRunner, OutputLargerThanThePipeBuffer) {
  const ToolRun run = Sh("head -c 1000000 /dev/zero; echo tail >&2");
  ASSERT_TRUE(run.status.ok()) << run.status;
  ASSERT_EQ(run.output.size(), 1000005u);
  EXPECT_EQ(run.output.substr(1000000), "tail\n");
}

TEST(ToolRunner, LeavesNoChildAndNoDescriptorBehind) {
  const size_t before = OpenFdCount();
  (void)Sh("echo out; exit 4");
  (void)RunTool("kestrune-no-such-tool", {});
  EXPECT_EQ(OpenFdCount(), before);
  // Every child has been reaped: there is nothing left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ToolRunner, ChildKeepsOnlyTheStandardDescriptors) {
  // A descriptor of the service that is not close-on-exec (as sockets may
  // be) must not reach the tool.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  const ToolRun run = Sh("for fd in 0 1 2 " + fd + "; do [ -e /proc/self/fd/$fd ] && echo open $fd || echo closed $fd; done");
  ::close(inheritable);
  ASSERT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "open 0\nopen 1\nopen 2\nclosed " + fd + "\n");
}

TEST(ToolRunner, ProgramThatCannotBeStarted) {
  TempDir dir;
  WriteScript(dir.path() / "noexec", "echo never", fs::perms::owner_read | fs::perms::owner_write);
  const std::string noexec = (dir.path() / "noexec").string();
  const std::string missing = (dir.path() / "missing").string();

  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"kestrune-no-such-tool", "exec: \"kestrune-no-such-tool\": executable file not found in $PATH"},
      {missing, "fork/exec " + missing + ": No such file or directory"},
      {noexec, "fork/exec " + noexec + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const ToolRun run = RunTool(c.program, {"--host", "h"});
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().text, c.error);
    EXPECT_EQ(run.output, "");
  }
}

TEST(ToolRunner, ChooseToolPrefersAnyEntryInTheWorkingDirectory) {
  TempDir cwd;
  InDir in(cwd.path());
  EXPECT_EQ(ChooseTool("mongodump"), "mongodump");

  // On this build the tool's own name counts, not a ".exe" variant.
  std::ofstream(cwd.path() / "mongodump.exe") << "";
  EXPECT_EQ(ChooseTool("mongodump"), "mongodump");

  struct Entry {
    const char* kind;
    void (*make)(const fs::path&);
  };
  const Entry entries[] = {
      {"plain file", [](const fs::path& p) { std::ofstream(p) << ""; }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling symlink", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.kind);
    const fs::path p = cwd.path() / "mongorestore";
    e.make(p);
    EXPECT_EQ(ChooseTool("mongorestore"), "./mongorestore");
    fs::remove(p);
    EXPECT_EQ(ChooseTool("mongorestore"), "mongorestore");
  }
}

TEST(ToolRunner, WorkingDirectoryToolWinsOverSearchPath) {
  TempDir cwd, bin;
  InDir in(cwd.path());
  PathFirst path(bin.path());
  WriteScript(bin.path() / "kestrune-probe", "echo from-path \"$@\"");
  WriteScript(cwd.path() / "kestrune-probe", "echo from-cwd \"$@\"");

  ToolRun run = RunTool(ChooseTool("kestrune-probe"), {"x"});
  ASSERT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "from-cwd x\n");

  // Chosen afresh each time: once the local entry is gone, PATH decides.
  fs::remove(cwd.path() / "kestrune-probe");
  run = RunTool(ChooseTool("kestrune-probe"), {"y"});
  ASSERT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "from-path y\n");
}

}  // namespace
}  // namespace kestrune::engine
