// Child-process runs of the tarnwick executable (path from TARNWICK_TOOL).
#include <cstdio>
#include "tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarnwick_test {

// The text takes 11 bytes with its terminator, so 16 are enough: 0x1F becomes "0x0000001F".
std::string hex_id(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

namespace {

// Opens a real pair and closes it again, since only the attempt shows whether the system has
// terminals to give.
bool pseudo_terminals_available_impl() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  ::close(slave);
  ::close(master);
  return true;
}

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged until the child has started. Callers pass a local copy because data() on a const
// string gives no char*. The closing null ends the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TARNWICK_TOOL));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid` until `deadline`, killing it past that. Fills status and
// timed_out. Where the system gives a descriptor for the process, the wait
// wakes as soon as the child ends; otherwise it looks every 2 ms.
void wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline, ToolRun& run) {
  // Called by number, so no C library wrapper is needed; a kernel without it gives -1, which
  // selects the sleeping branch below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int raw = 0;
  for (;;) {
    // Asked before the deadline is looked at, so a child that has already ended keeps its own
    // status even if this check comes late.
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      // The second waitpid blocks until the kill has taken effect; it reaps the child and fills
      // `raw`, so a run stopped here normally reports 128 + 9 = 137.
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. The cap at
      // 1000 keeps the value within int for long limits; the loop simply comes round again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    } else {
      ::usleep(2000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool pseudo_terminals_available() { return pseudo_terminals_available_impl(); }

ToolRun run_tool(const std::vector<std::string>& args, const std::filesystem::path& input,
                 std::chrono::seconds limit) {
  // Output goes to files rather than pipes, so a child that writes a lot
  // never blocks on a reader that waits for it.
  char dir_template[] = "/tmp/tarnwick-run-XXXXXX";
  // mkdtemp writes the unique name over the X's, so the template must be a writable array. A
  // directory per run keeps runs from overwriting each other's output.
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path out_path = dir / "out";
  const std::filesystem::path err_path = dir / "err";
  std::vector<std::string> owned = args;
  auto argv = argv_of(owned);
  const std::string in_path = input.empty() ? "/dev/null" : input.string();

  // Spawned rather than forked: the child shares nothing of this process's
  // memory on its way to exec, so a run costs little more than the tool.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message is built from `spawned` and not
  // from errno.
  const int spawned = ::posix_spawn(&pid, TARNWICK_TOOL, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  ToolRun run;
  wait_child(pid, std::chrono::steady_clock::now() + limit, run);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

ToolRun run_tool_with(const std::vector<std::string>& args, const ChildSetup& setup, std::chrono::seconds limit) {
  char dir_template[] = "/tmp/tarnwick-run-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();
  std::vector<std::string> owned = args;
  auto argv = argv_of(owned);
  const std::string tmpfs_at = setup.tmpfs_at.string();
  // For 65536 bytes the mount option reads "size=65536".
  const std::string tmpfs_options = "size=" + std::to_string(setup.tmpfs_bytes);
  // Forked: the limits and the mount are the child's alone (the test process
  // runs no other thread, so the child may do more than async-signal-safe calls).
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves this block only through exec or _exit. A plain exit would run the test
  // process's exit handlers and flush its copied stdio buffers a second time.
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0)
      ::_exit(SETUP_FAILED);
    ::close(in);
    ::close(out);
    ::close(err);
    if (!tmpfs_at.empty()) {
      // The order matters: first a mount namespace of its own, then every mount in it made
      // private, and only then the tmpfs. Without the middle step a shared root could pass the new
      // mount on to the rest of the system.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tarnwick-test", tmpfs_at.c_str(), "tmpfs", 0, tmpfs_options.c_str()) != 0)
        ::_exit(SETUP_FAILED);
    }
    // Runs after the redirection and the mount, so it can put files in the tmpfs and anything it
    // prints to the descriptors is captured; the limits do not bind it yet.
    if (setup.in_child && !setup.in_child()) ::_exit(SETUP_FAILED);
    // Sets the soft and hard limit alike, so an unprivileged tool cannot raise it again. Limits
    // survive exec, which is how they reach the tool.
    const auto limit_to = [](int resource, std::uint64_t value) {
      const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(resource, &r) != 0) ::_exit(SETUP_FAILED);
    };
    if (setup.open_files != 0) limit_to(RLIMIT_NOFILE, setup.open_files);
    if (setup.address_space != 0) limit_to(RLIMIT_AS, setup.address_space);
    ::execv(TARNWICK_TOOL, argv.data());
    ::_exit(127);
  }
  ToolRun run;
  wait_child(pid, std::chrono::steady_clock::now() + limit, run);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

// GCC defines a macro, while Clang answers through __has_feature. That test sits in a nested #if
// because a preprocessor without __has_feature could not parse it on one line. The answer reflects
// the flags this file is compiled with.
bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

ToolRun run_tool_on_terminal(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> owned = args;
  auto argv = argv_of(owned);
  int master = -1;
  // The child gets the terminal as all three standard streams, so output and errors arrive mixed
  // in `out`. With the default settings the terminal turns each "\n" into "\r\n".
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execv(TARNWICK_TOOL, argv.data());
    ::_exit(127);
  }
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until the terminal's other side is gone (EIO once the child exited).
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The short timeout brings the loop back to the deadline check even when the child prints
    // nothing.
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      run.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(master);
  // Reading and waiting share one deadline, so a child that outlives the reading loop gets no
  // fresh limit.
  wait_child(pid, deadline, run);
  return run;
}

// A final line feed starts no further line: "a\n\nb\n" gives "a", "" and "b", and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string shown(const ToolRun& run) {
  return "status " + std::to_string(run.status) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" +
         run.out.substr(0, 4000) + "\n--- stderr\n" + run.err.substr(0, 4000);
}

void expect_one_error_line(const ToolRun& run) {
  const auto lines = lines_of(run.err);
  // ASSERT_EQ returns from this function on failure, which protects lines[0] below; the calling
  // test itself goes on.
  ASSERT_EQ(lines.size(), 1u) << shown(run);
  EXPECT_TRUE(lines[0].starts_with("tarnwick: ")) << shown(run);
  // Checked on the raw text, since lines_of gives one line with or without the final line feed.
  EXPECT_TRUE(run.err.ends_with("\n")) << shown(run);
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << shown(run);
}

}  // namespace tarnwick_test
