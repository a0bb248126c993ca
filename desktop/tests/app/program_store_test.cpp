// The real program's store after a clean end under Xvfb: the built-in
// question runs a whole turn, then the window is closed as a window manager
// closes it (and, in a second run on the same home, the program gets
// SIGTERM). The conversations must then be in events.db itself, not only in
// its write-ahead journal: a copy of events.db alone holds every row, and the
// journal is gone or empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "app/autotest.h"
#include "app/startup.h"
#include "e2e_support.h"
#include "testing/fake_hosted_service.h"
#include "testing/fake_model_server.h"

namespace corvane::app {
namespace {

using namespace e2e;
using fw::testing::FakeReply;
using fw::testing::HostedReply;
using fw::testing::HostedRoute;

// One number from a copy of the store, opened on its own (no journal beside
// it); -1 when it cannot be read.
long long count_in(const fs::path& db, const std::string& sql) {
  return fw::testing::StoreLook(db).number(sql).value_or(-1);
}

using ProgramStore = Program;

TEST_F(ProgramStore, ACleanEndLeavesTheConversationsInEventsDb) {
  struct Case {
    std::string how;
    int code;  // the program's exit status
  };
  const Case cases[] = {{"close", 0}, {"SIGTERM", fw::kSignalExitBase + SIGTERM}};

  fw::testing::FakeHostedService hosted;
  hosted.set_reply(HostedRoute::Models, {.body = R"({"data":[]})"});
  hosted.set_reply(HostedRoute::Balance, {.body = R"({"balance":0})"});
  FakeReply answer;
  answer.text("Stored ").text("for good.").usage(40, 12, 0).done();
  hosted.set_reply(HostedRoute::Chat, {.content_type = "text/event-stream", .steps = answer.steps()});
  write_config(hosted.api_base(), test_key());
  const fs::path db = app_dir() / kStoreFile;
  const fs::path wal = db.string() + "-wal";

  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ++runs;
    fw::testing::Xvfb x;
    auto program = start_on_display(x, {{"CORVANE_AUTOTEST", ""}}, fw::Stdio::Inherit);
    ASSERT_TRUE(program);
    // This run's turn is over once its answer is stored.
    ASSERT_TRUE(eventually(
        [&] {
          std::size_t answers = 0;
          for (const auto& r : stored_messages(db)) answers += r.role == "assistant" ? 1 : 0;
          return answers == runs;
        },
        kLimit, kSlice))
        << "no answer was stored";
    ASSERT_TRUE(eventually(
        [&] {
          return count_in(db, "SELECT count(*) FROM turn_usage WHERE status = 'completed'") ==
                 static_cast<long long>(runs);
        },
        kLimit, kSlice))
        << "the turn did not finish";

    if (c.how == "close") {
      std::string out;
      ASSERT_EQ(run_helper("x_close_window", {"Corvane"}, x.display(), &out), 0) << out;
    } else {
      ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    }
    auto code = program->wait(fw::deadline_in(kLimit), fw::CancelToken::none());
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, c.code);

    // The journal holds nothing that events.db lacks.
    std::error_code ec;
    const auto wal_size = fs::exists(wal) ? fs::file_size(wal, ec) : 0;
    EXPECT_EQ(wal_size, 0u) << "the conversation is still in " << wal;
    // The user's backup: events.db copied alone.
    const fs::path copy = root_ / ("copy-" + c.how) / "events.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(db, copy);
    const auto n = static_cast<long long>(runs);
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM session"), n);
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM message WHERE role = 'user'"), n);
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM message WHERE role = 'assistant' AND "
                             "content = 'Stored for good.'"),
              n);
    EXPECT_GE(count_in(copy, "SELECT count(*) FROM event WHERE type = 'turn_complete'"), n);
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM turn_usage WHERE status = 'completed'"), n);
  }
}

}  // namespace
}  // namespace corvane::app
