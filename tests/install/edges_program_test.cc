// The installer at the edges, run as a whole program: sparse sources, a
// metadata log that fails or was prepared by someone else, targets that are
// the source, links over special files, and the names in messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

class EdgesTest : public test_support::InstallProgramTest {};

// A file of size bytes with a few data bytes at the offsets given: holes
// everywhere else.
void make_sparse(const std::string& path, off_t size, const std::vector<off_t>& data_at) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t at : data_at) ASSERT_EQ(pwrite(fd, "data", 4, at), 4);
  close(fd);
}

off_t allocated(const std::string& path) {
  return static_cast<off_t>(test_support::lstat_of(path).st_blocks) * 512;
}

constexpr off_t SPARSE_SIZE = off_t{64} << 20;  // 64 MiB, of which a few blocks hold data
constexpr off_t FEW_BLOCKS = off_t{1} << 20;

// Every copy keeps the holes: the kernel's, and the one through a buffer
// that digests (holes as zeros); the target has the source's size, also
// when the source ends in a hole.
TEST_F(EdgesTest, SparseSourceKeepsItsHoles) {
  make_sparse(at("sparse"), SPARSE_SIZE, {0, SPARSE_SIZE / 2});
  if (allocated(at("sparse")) > FEW_BLOCKS) GTEST_SKIP() << "no holes on this file system";
  const auto sum = run_program({"/usr/bin/sha256sum", at("sparse")});
  ASSERT_EQ(sum.status, 0);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-M", "log", "-h", "sha256"},
        std::vector<std::string>{"-S"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"sparse", "copy"});
    const auto run = install(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("copy")).st_size, SPARSE_SIZE);
    EXPECT_LE(allocated(at("copy")), FEW_BLOCKS) << "holes filled in with " << options.size();
    const auto copied = run_program({"/usr/bin/sha256sum", at("copy")});
    EXPECT_EQ(copied.out.substr(0, 64), sum.out.substr(0, 64));
  }
  EXPECT_THAT(read_file(at("log")), testing::HasSubstr("sha256=" + sum.out.substr(0, 64)));
}

}  // namespace
