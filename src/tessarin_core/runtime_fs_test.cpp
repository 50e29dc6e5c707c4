/*
 * Exercises the lock, the blocking-pool wrappers and the whole-file helpers against real files in
 * a temporary directory. Lock exclusion is checked within one process, against a forked child and
 * through the task forms, which block_on drives on an rt::Arbiter executor. Where order matters,
 * pipes or promises fix it instead of sleeps. Many results are nested: the outer layer tells
 * whether the call worked, the inner one whether a lock or a file was there.
 */
#include "tessarin_core/runtime_fs.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/runtime_fs_task.hpp"
#include "tessarin_core/test_support.hpp"

namespace runtime_fs = tessarin_core::runtime_fs;
using rt::test_support::block_on;
using runtime_fs::FileLock;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {

TEST(FileLock, ExcludesASecondHolderInTheSameProcess) {
  TempDir dir;
  const auto file = dir / "cache" / "io.lock";  // the directory does not exist yet
  auto first = FileLock::acquire(file, LOCK_EX);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(file));

  // The call itself succeeds and the optional inside is empty: a lock held elsewhere is not an
  // error in this form.
  auto second = FileLock::try_acquire_blocking(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  // Moving the lock keeps it held; dropping it releases.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::try_acquire_blocking(file)->has_value());
  { FileLock gone = std::move(moved); }
  // Succeeds only if the descriptor was handed on at each move and released once, when the last
  // owner went out of scope.
  auto third = FileLock::try_acquire_blocking(file);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(std::filesystem::file_size(file), 0u);  // never written
}

TEST(FileLock, ExcludesAnotherProcess) {
  TempDir dir;
  const auto file = dir / "decrypt-x.lock";
  // Two pipes, one for each direction: the child reports that it has the lock, and the parent
  // tells it when to finish.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the lock until the parent writes a byte.
    auto lock = FileLock::acquire(file, LOCK_EX);
    char c = lock ? 'y' : 'n';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);
    // _exit runs no destructors, so neither the child's FileLock nor its copy of TempDir is
    // destroyed; the kernel drops the lock when it closes the child's descriptors.
    _exit(0);
  }
  char held = 0;
  // Blocks until the child has reported, so the attempts below run while the lock is held.
  ASSERT_EQ(read(to_parent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  auto attempt = FileLock::try_acquire_blocking(file);
  ASSERT_TRUE(attempt.has_value());
  EXPECT_FALSE(attempt->has_value());
  auto nonblocking = FileLock::acquire(file, LOCK_EX | LOCK_NB);
  ASSERT_FALSE(nonblocking.has_value());  // the would-block error itself

  // Let the child go; the waiting form then gets the lock.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  // Without LOCK_NB this blocks until the child has exited, so no sleep or retry is needed.
  auto waited = FileLock::acquire(file, LOCK_EX);
  EXPECT_TRUE(waited.has_value());
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(FileLock, FailuresAreErrorsAndHoldNothing) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the directories fails
  // before any lock file is opened.
  write_text(dir / "plain", "");
  auto under_file = FileLock::acquire(dir / "plain" / "x.lock", LOCK_EX);
  ASSERT_FALSE(under_file.has_value());
  // Must be an error and not an empty optional, which would wrongly say that someone else holds
  // the lock.
  auto try_under_file = FileLock::try_acquire_blocking(dir / "plain" / "x.lock");
  EXPECT_FALSE(try_under_file.has_value());

  std::filesystem::create_directory(dir / "a-directory");
  // Here the parent exists and open itself fails, because a directory cannot be opened for
  // writing.
  EXPECT_FALSE(FileLock::acquire(dir / "a-directory", LOCK_EX).has_value());
}

TEST(FileLock, AsyncFormsRunOnTheBlockingPool) {
  TempDir dir;
  rt::Arbiter arbiter("caller");
  const auto file = dir / "omemo-store-x.lock";
  auto held = block_on(arbiter.executor(), FileLock::acquire_wait(file));
  ASSERT_TRUE(held.has_value());
  auto none = block_on(arbiter.executor(), FileLock::try_acquire(file));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The waiting form completes once the holder lets go.
  auto waiting = rt::spawn(arbiter.executor(), FileLock::acquire_wait(file));
  { FileLock released = std::move(*held); }
  // Passes whether the worker was already blocked in flock or started only after the release. The
  // outer value is the join, the inner one the lock.
  auto waited = block_on(arbiter.executor(), waiting.join());
  ASSERT_TRUE(waited.has_value() && waited->has_value());
  EXPECT_FALSE(FileLock::try_acquire_blocking(file)->has_value());

  auto failed = block_on(arbiter.executor(), FileLock::try_acquire(dir.path()));
  EXPECT_FALSE(failed.has_value());  // a directory is no lock file

  block_on(arbiter.executor(), runtime_fs::write_timestamp(dir / "stamp", -5));
  EXPECT_EQ(read_text(dir / "stamp"), "-5");
}

TEST(RunBlocking, TurnsAFailedWorkerTaskIntoAValue) {
  rt::Arbiter arbiter("caller");
  auto value = block_on(arbiter.executor(), runtime_fs::run_blocking([] { return 7; }));
  // Compares the std::expected with a plain value, which is false if it holds an error.
  EXPECT_EQ(value, 7);
  auto failed =
      block_on(arbiter.executor(),
               runtime_fs::run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "boom");
  // A void function takes the other branch of run_blocking, so its failure path is checked
  // separately.
  auto void_failed =
      block_on(arbiter.executor(), runtime_fs::run_blocking([] { throw std::logic_error("no"); }));
  ASSERT_FALSE(void_failed.has_value());
  EXPECT_EQ(void_failed.error().message, "no");

  // The fatal form stops the caller with its own message.
  auto stopped =
      rt::spawn(arbiter.executor(),
                runtime_fs::run_blocking_or_stop([]() -> int { throw std::runtime_error("boom"); },
                                                 "file lock try_acquire task panicked"));
  // The exception leaves the task and shows up in the join. Its text is the fixed message; the
  // worker's "boom" is dropped.
  auto joined = block_on(arbiter.executor(), stopped.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_failed());
  EXPECT_EQ(joined.error().message(), "file lock try_acquire task panicked");
}

TEST(RunBlocking, ACancelledCallerIsNotAFailedWorker) {
  rt::Arbiter arbiter("caller");
  std::promise<void> started;
  std::promise<void> release;
  // run_blocking takes its function by value and job is a named object, so the closure must be
  // copyable; share() gives a shared_future, which is, while a plain future is not.
  auto job = [&started, done = release.get_future().share()] {
    started.set_value();
    done.wait();
    return 1;
  };
  auto task = rt::spawn(arbiter.executor(), runtime_fs::run_blocking(job));
  // Makes sure that the job is already running when the abort arrives.
  started.get_future().wait();
  task.abort();
  // The abort has reached the task, which waits for its running job before it unwinds.
  block_on(arbiter.executor(), []() -> rt::Task<void> { co_return; }());
  // Still unfinished because the job is blocked on the release promise; a task that dropped its
  // job on abort would be finished here.
  EXPECT_FALSE(task.is_finished());
  release.set_value();
  auto joined = block_on(arbiter.executor(), task.join());
  ASSERT_FALSE(joined.has_value());
  // The job did return 1, but the caller was cancelled, so the join reports that and neither a
  // value nor a worker failure.
  EXPECT_TRUE(joined.error().is_cancelled());
}

TEST(RuntimeFs, HexLower) {
  // 0x0a and 0x00 check that small bytes keep their leading zero.
  const std::array<std::uint8_t, 4> bytes{0x0a, 0xff, 0x00, 0x7b};
  EXPECT_EQ(runtime_fs::hex_lower(bytes), "0aff007b");
  // \xAB is negative where char is signed; reading it as uint8_t gives "ab" without sign
  // extension.
  EXPECT_EQ(runtime_fs::hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(runtime_fs::hex_lower(std::string_view()), "");
}

TEST(RuntimeFs, WriteTimestamp) {
  TempDir dir;
  const auto file = dir / "new" / "connect-intent";
  runtime_fs::write_timestamp_blocking(file, 1700000000123);
  EXPECT_EQ(read_text(file), "1700000000123");
  // Two characters over thirteen: leftovers would show if the old text were not truncated.
  runtime_fs::write_timestamp_blocking(file, -5);
  EXPECT_EQ(read_text(file), "-5");
  runtime_fs::write_timestamp_blocking(file, 0);
  EXPECT_EQ(read_text(file), "0");
  runtime_fs::write_timestamp_blocking(dir / "new", 7);  // a directory: ignored
}

TEST(RuntimeFs, ReadAndReplaceWholeFiles) {
  TempDir dir;
  const auto file = dir / "state";
  auto missing = runtime_fs::read_file_if_exists(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(runtime_fs::replace_file(file, "first").has_value());
  // Shorter than "first", so the later comparison also shows that nothing of the old content
  // remains.
  ASSERT_TRUE(runtime_fs::replace_file(file, "2").has_value());
  auto read = runtime_fs::read_file_if_exists(file);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "2");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.tmp"));

  // Opening a directory for reading works and the read then fails, so this is an error and not "no
  // file".
  EXPECT_FALSE(runtime_fs::read_file_if_exists(dir.path()).has_value());  // a directory
  // replace_file creates no parent directories, so opening the temporary file fails.
  EXPECT_FALSE(runtime_fs::replace_file(dir / "no" / "such" / "dir", "x").has_value());
}

}  // namespace
