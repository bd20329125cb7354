// Holds keep-alive connections open against a server, for memory figures:
//   varnholt_hold HOST PORT TARGET COUNT SECONDS
// Opens COUNT connections, sends one GET of TARGET on each and reads its
// answer, prints "held N" once every connection has had one, then sends one
// request a second on each (so the server's keep-alive time never closes
// them) until SECONDS have passed. Loopback only; the caller raises the
// descriptor limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT TARGET COUNT SECONDS\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &to.sin_addr);
  const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  const int count = std::atoi(argv[4]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));

  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  char buf[4096];
  bool announced = false;
  while (std::chrono::steady_clock::now() < end) {
    const auto round = std::chrono::steady_clock::now();
    for (auto& p : fds)
      if (write(p.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "a held connection was closed\n");
        return 1;
      }
    // Each answer is small and comes in one read.
    int answered = 0;
    std::vector<bool> done(fds.size());
    while (answered < count) {
      if (poll(fds.data(), fds.size(), 5000) <= 0) {
        std::fprintf(stderr, "answers stopped after %d of %d\n", answered, count);
        return 1;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (read(fds[i].fd, buf, sizeof buf) <= 0) {
          std::fprintf(stderr, "a held connection was closed\n");
          return 1;
        }
        if (!done[i]) done[i] = true, ++answered;
      }
    }
    if (!announced) {
      std::printf("held %d\n", count);
      std::fflush(stdout);
      announced = true;
    }
    while (std::chrono::steady_clock::now() < round + std::chrono::seconds(1) &&
           std::chrono::steady_clock::now() < end)
      usleep(50000);
  }
  for (auto& p : fds) close(p.fd);
  return 0;
}
