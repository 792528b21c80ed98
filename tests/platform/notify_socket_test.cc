// The notification socket's sender: the names it takes, the datagrams it
// sends whole, and a receiver that is gone or full costing an error, never
// a wait.
#include "platform/notify_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/owners.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

constexpr std::size_t PATH_ROOM = sizeof(sockaddr_un::sun_path);

// A receiver bound at `name` ("@..." in the abstract namespace).
unique_fd bound_at(const std::string& name) {
  unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;
  }
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  return fd;
}

std::string received(int fd) {
  char buffer[1024];
  ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return got < 0 ? "" : std::string(buffer, static_cast<std::size_t>(got));
}

struct refused_name_case {
  const char* name;
  std::string socket_name;
  int error;
};

const refused_name_case REFUSED_NAMES[] = {
    {"Relative", "run/notify", EINVAL},
    {"Empty", "", EINVAL},
    {"AbstractWithoutName", "@", EINVAL},
    {"PathOneTooLong", "/" + std::string(PATH_ROOM - 1, 'x'), ENAMETOOLONG},
    {"AbstractOneTooLong", "@" + std::string(PATH_ROOM, 'x'), ENAMETOOLONG},
};

class NotifySocketRefuses : public ::testing::TestWithParam<refused_name_case> {};

TEST_P(NotifySocketRefuses, NamesThatCannotBeASocketAddress) {
  notify_socket sender;
  errno = 0;
  EXPECT_EQ(notify_socket_open(GetParam().socket_name.c_str(), &sender), -1);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(sender.fd.get(), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, NotifySocketRefuses, ::testing::ValuesIn(REFUSED_NAMES),
                         test_support::case_name());

// The longest names that fit, a path and an abstract one, each get the
// datagram whole; the socket is close-on-exec and never blocks.
TEST(NotifySocket, SendsToTheLongestNamesThatFit) {
  test_support::temp_dir dir;
  std::string path = dir.path() + "/";
  path += std::string(PATH_ROOM - 1 - path.size(), 'n');
  std::string abstract = "@systools-test-" + std::to_string(getpid()) + "-";
  abstract += std::string(PATH_ROOM - abstract.size(), 'a');
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    unique_fd receiver = bound_at(name);
    notify_socket sender;
    ASSERT_EQ(notify_socket_open(name.c_str(), &sender), 0) << std::strerror(errno);
    EXPECT_NE(fcntl(sender.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(sender.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(notify_socket_send(sender, "READY=1\nSTATUS=x", 16), 0) << std::strerror(errno);
    EXPECT_EQ(received(receiver.get()), "READY=1\nSTATUS=x");
  }
}

// Nothing bound there: an error at once.  A receiver that reads nothing:
// once its queue is full, EAGAIN at once.
TEST(NotifySocket, AGoneOrFullReceiverIsAnErrorNotAWait) {
  test_support::temp_dir dir;
  notify_socket sender;
  ASSERT_EQ(notify_socket_open((dir.path() + "/none").c_str(), &sender), 0);
  EXPECT_EQ(notify_socket_send(sender, "READY=1", 7), -1);
  EXPECT_EQ(errno, ENOENT);

  unique_fd receiver = bound_at(dir.path() + "/full");
  ASSERT_EQ(notify_socket_open((dir.path() + "/full").c_str(), &sender), 0);
  int sent = 0;
  while (notify_socket_send(sender, "STATUS=running", 14) == 0) {
    ASSERT_LT(++sent, 100000) << "the receiver's queue never filled";
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(received(receiver.get()), "STATUS=running");
}

}  // namespace
