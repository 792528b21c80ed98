// The strip step, run as a whole program with small shell scripts standing in
// for the strip program (named by STRIPBIN, or found as "strip" on PATH).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::leftover_temporaries;
using test_support::path_exists;
using test_support::read_file;
using test_support::run_install;
using test_support::split_lines;
using test_support::stat_of;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class StripTest : public test_support::InstallProgramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
    write_file(at("s"), "unstripped");
  }

  // A strip program that records its arguments, then runs body.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = at("bin/" + name);
    write_file(path, "#!/bin/sh\necho \"$#:$*\" >> '" + at("calls") + "'\n" + body + "\n", 0755);
    return path;
  }
  std::vector<std::string> calls() {
    return path_exists(at("calls")) ? split_lines(read_file(at("calls")))
                                    : std::vector<std::string>{};
  }
  test_support::RunResult install(const std::vector<std::string>& args,
                                  const std::string& program) {
    return run_install(dir_.path(), args, {"STRIPBIN=" + program}, {"DONTSTRIP"});
  }
};

// Writes "stripped:" and the source to the -o path, or appends "+inplace".
constexpr char kGoodStrip[] =
    "if [ \"$1\" = -o ]; then printf stripped: > \"$2\" && cat \"$4\" >> \"$2\"; "
    "else printf +inplace >> \"$1\"; fi";

TEST_F(StripTest, StripsFromTheSourceIntoTheTemporaryFile) {
  auto result = install({"-s", "-M", "log", "-h", "sha256", "s", "t"}, script("good", kGoodStrip));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_EQ(read_file(at("s")), "unstripped");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex("4:-o INS@[A-Za-z0-9]{6} -- s")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
  // The logged digest is that of the stripped file.
  auto sum = test_support::run_program({"/usr/bin/sha256sum", at("t")});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(read_file(at("log")),
            "./t type=file mode=0755 size=19 sha256=" + sum.out.substr(0, 64) + "\n");
}

// A strip program may write a new file at the -o name.  The flush of -S
// must reach the file that is renamed onto the target, once, before the
// rename: not the unlinked file the first descriptor is left on.
TEST_F(StripTest, SafeCopyFlushesTheFileTheStripProgramWrote) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  const std::string program =
      script("replacing", "printf stripped > \"$2.new\" && mv \"$2.new\" \"$2\"");
  auto result =
      install_traced("fsync,fdatasync,rename", {"-S", "-s", "s", "t"}, {"STRIPBIN=" + program});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped");
  std::vector<std::string> flushes;
  std::size_t flushed_at = 0, renamed_at = 0;
  const auto lines = split_lines(read_file(at("trace")));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("sync(") != std::string::npos) {
      flushes.push_back(lines[i]);
      flushed_at = i;
    }
    if (lines[i].find("rename(\"INS@") != std::string::npos) renamed_at = i;
  }
  ASSERT_THAT(flushes, ElementsAre(MatchesRegex(".*sync\\([0-9]+<.*/INS@[A-Za-z0-9]{6}>\\).*")))
      << read_file(at("trace"));
  EXPECT_LT(flushed_at, renamed_at);
}

TEST_F(StripTest, StripIsFoundOnPathWhenStripbinIsUnset) {
  script("strip", kGoodStrip);
  std::string path = "PATH=" + at("bin") + ":/usr/bin:/bin";
  auto result = run_install(dir_.path(), {"-s", "s", "t"}, {path}, {"STRIPBIN", "DONTSTRIP"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
}

// A strip program that fails on the source: the source is copied, then
// stripped in place, without a message.
TEST_F(StripTest, FailureWithASourceFallsBackToACopy) {
  auto program = script("picky", "if [ \"$1\" = -o ]; then exit 1; fi; printf +inplace >> \"$1\"");
  auto result = install({"-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(at("t")), "unstripped+inplace");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex("4:-o INS@[A-Za-z0-9]{6} -- s"),
                                   MatchesRegex("1:INS@[A-Za-z0-9]{6}")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Failing in place (exit code or signal) ends with status 70; the temporary
// file is removed and the old target stays.
TEST_F(StripTest, FailureInPlaceEndsWithStatus70AndLeavesNoTemporaryFile) {
  write_file(at("t"), "old");
  for (const char* body : {"exit 3", "kill -KILL $$"}) {
    auto program = script("bad", body);
    auto result = install({"-s", "s", "t"}, program);
    EXPECT_EQ(result.status, 70) << body;
    EXPECT_THAT(result.err, MatchesRegex("install: strip command " + program +
                                         " failed on INS@[A-Za-z0-9]{6}\n"))
        << body;
    EXPECT_EQ(read_file(at("t")), "old");
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty()) << body;
  }
}

// A strip program that cannot be started: status 71, nothing left behind.
TEST_F(StripTest, SpawnFailureRemovesTheTemporaryFile) {
  for (const std::string& program : {std::string(""), at("bin/missing")}) {
    auto result = install({"-s", "s", "t"}, program);
    EXPECT_EQ(result.status, 71) << program;
    EXPECT_THAT(result.err, MatchesRegex("install: spawn " + program + ": .+\n")) << program;
    EXPECT_FALSE(path_exists(at("t")));
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty()) << program;
  }
}

// -C -s compares the stripped result: a target with one link stays; one
// with two links is replaced by a file with the old times, and the other
// link keeps the old file.
TEST_F(StripTest, CompareAfterStripping) {
  auto program = script("good", kGoodStrip);
  write_file(at("t"), "stripped:unstripped");
  timespec old_time[2] = {{1'200'000'000, 5}, {1'200'000'000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("t").c_str(), old_time, 0), 0);
  ino_t inode = stat_of(at("t")).st_ino;
  auto result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("t")).st_ino, inode);
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());

  ASSERT_EQ(link(at("t").c_str(), at("t2").c_str()), 0);
  result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  auto status = stat_of(at("t"));
  EXPECT_NE(status.st_ino, inode);
  EXPECT_EQ(status.st_mtim.tv_sec, old_time[1].tv_sec);
  EXPECT_EQ(status.st_mtim.tv_nsec, old_time[1].tv_nsec);
  EXPECT_EQ(stat_of(at("t2")).st_ino, inode);
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());

  // A different stripped result replaces the target.
  write_file(at("s"), "changed");
  result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped:changed");
}

// /dev/null is stripped in place only.
TEST_F(StripTest, DevNullIsStrippedInPlace) {
  auto result = install({"-s", "/dev/null", "t"}, script("good", kGoodStrip));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "+inplace");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex("1:INS@[A-Za-z0-9]{6}")));
}

}  // namespace
