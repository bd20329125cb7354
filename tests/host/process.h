// Runs the built executable as a child process with pipes on its standard
// streams, for the tests of the program entry.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vh::testing {

class Process {
 public:
  // Runs the executable (the server unless `exe` names another) with `args`;
  // with a `launcher` (say {"prlimit", "--nofile=64"}), runs the launcher
  // with the executable and `args` after it. An empty value in `env` removes
  // that variable.
  Process(std::vector<std::string> args, std::map<std::string, std::string> env,
          bool keep_stdin_open = true, std::vector<std::string> launcher = {},
          std::string exe = VARNHOLT_EXE) {
    int in[2], out[2];
    pipe2(in, O_CLOEXEC);
    pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env)
      if (!v.empty()) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    args.insert(args.begin(), exe);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (!keep_stdin_open) CloseStdin();
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
  }

  void Write(const std::string& s) { (void)!write(stdin_, s.data(), s.size()); }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }

  // Reads output until `text` has appeared `times` times or `timeout` passed.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto count = [&] {
      size_t n = 0;
      for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
      return n;
    };
    while (count() < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the exit and returns the exit code (-1 on timeout, 128+n on signal n).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (!exited_) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      ReadSome(20);
    }
    while (ReadSome(0)) {
    }
    return code_;
  }

  // Reads what the child has written so far, so that it never blocks on a
  // full pipe.
  void Drain() {
    while (ReadSome(0)) {
    }
  }

  const std::string& output() const { return output_; }

  // The port of the API, from the console line that names it ("API:
  // http://127.0.0.1:PORT/root/"): a server given port 0 tells it there,
  // so a test never picks a port that another process may take first.
  uint16_t ApiPort() const {
    const std::string key = "API: http://127.0.0.1:";
    const size_t at = output_.find(key);
    return at == std::string::npos ? 0
                                   : static_cast<uint16_t>(std::stoi(output_.substr(at + key.size())));
  }
  // The plain and HTTPS ports, from the newest whole line every mode logs
  // when the HTTP server is up ("HttpServer 0.0.0.0:PORT and HTTPS PORT, 2
  // I/O threads, ..."; wait for "I/O threads"); 0 until it has been read,
  // or without HTTPS.
  uint16_t HttpPort() const { return ServedPort(1); }
  uint16_t TlsPort() const { return ServedPort(3); }
  pid_t pid() const { return pid_; }

 private:
  uint16_t ServedPort(size_t group) const {
    static const std::regex line(R"(HttpServer \S+:(\d+)( and HTTPS (\d+))?, \d+ I/O threads)");
    std::smatch last;
    for (auto it = std::sregex_iterator(output_.begin(), output_.end(), line); it != std::sregex_iterator(); ++it)
      last = *it;
    return last.empty() || !last[group].matched ? 0 : static_cast<uint16_t>(std::stoi(last[group].str()));
  }
  bool ReadSome(int ms) {
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string output_;
};

}  // namespace vh::testing
