// The baseline's consumer in bench_push: each line read from standard input (one message of
// mosquitto_sub) is written to a file of its own in the folder given, and the file and the folder
// are synced before the next line is read, as the push client stores a push before acknowledging
// it.
//   push_store_each FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: push_store_each FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  std::string line;
  for (long n = 0; std::getline(std::cin, line); ++n) {
    line += "\r\n";
    const std::string name = folder + "/" + std::to_string(n) + ".txt";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::fsync(dir) != 0)
      return 1;
  }
  ::close(dir);
  return 0;
}
