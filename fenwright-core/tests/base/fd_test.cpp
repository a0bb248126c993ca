/*
 * Checks that fw::Fd closes the descriptor it holds when destroyed or reset, and gives it up on
 * release, by asking the kernel about the bare number afterwards.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// errno counts only when fcntl returned -1; EBADF then means that the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(Fd, ClosesWhatItHoldsUnlessReleased) {
  int closed = -1;
  {
    fw::Fd owner(open_null());
    ASSERT_GE(owner.fd, 0);
    closed = owner.fd;
  }
  EXPECT_FALSE(is_open(closed)) << "the descriptor outlived its owner";

  int kept = -1;
  {
    fw::Fd owner(open_null());
    ASSERT_GE(owner.fd, 0);
    kept = owner.release();
    EXPECT_EQ(owner.fd, -1);
  }
  EXPECT_TRUE(is_open(kept)) << "a released descriptor was closed";
  ::close(kept);

  // reset closes the old descriptor and keeps the new one; an empty owner
  // closes nothing.
  fw::Fd owner(open_null());
  const int first = owner.fd;
  // Duplicated while first is still open, so the two numbers differ and can be checked apart.
  const int second = ::fcntl(first, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(second, 0);
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(owner.fd, second);
  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.fd, -1);
  fw::Fd empty;
  EXPECT_EQ(empty.fd, -1);
}

}  // namespace
