// The account, model-list and top-up commands against the fake hosted service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/account_commands.h"
#include "app/config_commands.h"
#include "app/dispatcher.h"
#include "app/hardware.h"
#include "app/model_commands.h"
#include "app/topup_commands.h"
#include "base/fs.h"
#include "base/json.h"
#include "net_test_util.h"
#include "shell/headless_host.h"
#include "testing/fake_hosted_service.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using fw::json;
using fw::testing::FakeHostedService;
using fw::testing::HostedReply;
using fw::testing::HostedRoute;
using fw::testing::RecordedRequest;

// Reports unparsable text as a failure and carries on with null, so a typo in an expected value
// does not end the test by a crash.
json parse(const std::string& text) {
  auto v = fw::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json());
}

// Gives each test its own fake service, home folder and state. The order of the members matters:
// state_ is built from the addresses of fake_ and the path of home_, so both must be declared, and
// thus constructed, before it.
class HostedCommands : public ::testing::Test {
 protected:
  HostedCommands() : state_(testing::hosted_state(fake_.api_base(), fake_.root_url(), home_.path())) {
    // Short limits so the time-out cases stay quick.
    auto& s = state_->settings;
    s.login_timeout = s.keys_timeout = s.order_timeout = 5s;
    s.models_timeout = s.balance_timeout = s.earnings_timeout = s.order_status_timeout = 5s;
  }
  // Writes the sign-in straight into the state without a login request, so the request log holds
  // only what the command under test sent.
  void sign_in(const std::string& token, const std::string& user = "ann") {
    state_->auth_token.set(token);
    state_->username.set(user);
  }
  std::vector<RecordedRequest> requests() const { return fake_.requests(); }

  FakeHostedService fake_;
  testing::TempDir home_;
  std::shared_ptr<DesktopState> state_;
};

// ---- sign-in ----

TEST_F(HostedCommands, LoginStoresTokenAndNameAndSavesTheDesktopKey) {
  fake_.set_reply(HostedRoute::Login, {200, R"({"token":"tok-1","user":{"username":"ann"}})"});
  // The key is built from the configured prefix because a key without it is not taken over, as the
  // test of ignored keys shows.
  const std::string key = state_->settings.key_prefix + "abcdef0123456789";
  fake_.set_reply(HostedRoute::Keys, {201, json{{"key", key}}.dump()});

  // The quote in the password checks that the body is built with JSON escaping and not by joining
  // strings.
  auto r = account_login(state_, "a@b.c", "p\"w");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (json{{"username", "ann"}}));
  EXPECT_EQ(state_->auth_token.get(), "tok-1");
  EXPECT_EQ(state_->username.get(), "ann");
  EXPECT_EQ(state_->api_key.get(), key);
  // The key must reach the file as well as the memory. The text is only searched for it, which
  // leaves the rest of the file's format open.
  auto file = fw::fs::read_file(state_->settings.config_file);
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find(key), std::string::npos);

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/auth/login");  // "/v1" is not part of the root
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"p\"w"})");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_EQ(reqs[1].path, "/api/keys");
  EXPECT_EQ(reqs[1].body, R"({"name":"desktop"})");
  // The key request carries the token from the first reply, so the two requests cannot be swapped
  // or sent side by side.
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");
}

// A token that is empty, missing or not a string fails the login. The message is the reply's
// "error" when that is a string, even an empty one, and "login failed" otherwise: {"error":7}
// gives "login failed", while {"error":""} gives "".
TEST_F(HostedCommands, LoginRepliesWithoutAUsableTokenStoreNothing) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {200, R"({"token":"","user":{"username":"x"}})", "login failed"},
      {401, R"({"error":7})", "login failed"},
      {401, R"({"error":"wrong password"})", "wrong password"},
      {401, R"({"error":""})", ""},
      {200, R"({"token":5,"error":"bad"})", "bad"},
      {200, R"(["token"])", "login failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.set_reply(HostedRoute::Login, {c.status, c.body});
    auto r = account_login(state_, "e", "p");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state_->auth_token.get(), "");
    EXPECT_EQ(state_->username.get(), "");
  }
  // None of the failed logins may go on to ask for a key.
  for (const auto& req : requests()) EXPECT_EQ(req.path, "/api/auth/login");
}

// An unsuitable key does not undo the sign-in: the token is stored, the key stays empty and no
// configuration file is written. A reply without a user object gives an empty name.
TEST_F(HostedCommands, LoginKeysThatAreNotHostedKeysAreIgnored) {
  for (const char* keys : {R"({})", R"({"key":"sk-123456"})", R"({"key":42})", R"({"key":"cv"})"}) {
    SCOPED_TRACE(keys);
    fake_.set_reply(HostedRoute::Login, {200, R"({"token":"t"})"});  // no user object
    // The status 500 does not turn the key step into an error; a body that parses but holds no
    // usable key is simply passed over.
    fake_.set_reply(HostedRoute::Keys, {500, keys});
    auto r = account_login(state_, "e", "p");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"username", ""}}));
    EXPECT_EQ(state_->auth_token.get(), "t");
    EXPECT_EQ(state_->api_key.get(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(state_->settings.config_file));
}

// The token and name are stored before the key is requested, so the command can return an error
// while the user is signed in. Callers must not read an error as "signed out".
TEST_F(HostedCommands, LoginWhoseKeyStepFailsStaysSignedIn) {
  fake_.set_reply(HostedRoute::Login, {200, R"({"token":"t2","user":{"username":"bo"}})"});
  // The reply is held back for 3 s against a limit of 300 ms, which makes the key step time out
  // while the login itself is quick.
  fake_.set_reply(HostedRoute::Keys, {200, "{}", "application/json", 3s});
  state_->settings.keys_timeout = 300ms;
  auto r = account_login(state_, "e", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("timeout"), std::string::npos) << r.error();
  EXPECT_EQ(state_->auth_token.get(), "t2");
  EXPECT_EQ(state_->username.get(), "bo");

  // A body that is not JSON is an error here, unlike the empty object that the test above lets
  // pass.
  fake_.set_reply(HostedRoute::Keys, {200, "not json"});
  r = account_login(state_, "e", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("decoding"), std::string::npos) << r.error();
}

TEST_F(HostedCommands, LoginAddressesTheRootOfABaseEndingInV1AndSlash) {
  // With a base ending in "/v1/", the login has to drop that whole ending, while the balance has
  // to keep "/v1" and not double the slash.
  auto state = testing::hosted_state(fake_.api_base() + "/", fake_.root_url(), home_.path());
  // A refused login is enough, since only its path matters. It also keeps the key step from adding
  // a third request.
  fake_.set_reply(HostedRoute::Login, {200, R"({"error":"no"})"});
  (void)account_login(state, "e", "p");
  state->api_key.set("k");
  fake_.set_reply(HostedRoute::Balance, {200, R"({"balance":1})"});
  auto b = get_balance(state);
  ASSERT_TRUE(b.has_value()) << b.error();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/auth/login");
  EXPECT_EQ(reqs[1].path, "/v1/balance");
}

TEST_F(HostedCommands, LoginToAnUnreachableServiceFailsWithTheClientText) {
  // Once the fake is stopped nothing answers at its address, so the error has to come from the
  // HTTP client.
  fake_.stop();
  auto r = account_login(state_, "e", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("connection"), std::string::npos) << r.error();
}

// ---- balance and earnings ----

TEST_F(HostedCommands, BalanceNeedsAKeyAndTurnsNon2xxIntoItsText) {
  // Without a key the command ends before it sends anything, which the empty request log confirms.
  auto r = get_balance(state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no API key configured");
  EXPECT_TRUE(requests().empty());

  state_->api_key.set("cvn-key");
  struct Case {
    int status;
    const char* error;  // empty: success
  };
  // The rows sit on both edges of the 2xx range: 299 still succeeds and 300 already fails. The
  // body is the same valid balance each time, so the status alone decides. 599 has no standard
  // reason phrase and shows the substitute text.
  for (const Case c : {Case{200, ""}, Case{299, ""}, Case{300, "balance query failed: HTTP 300 Multiple Choices"},
                       Case{401, "balance query failed: HTTP 401 Unauthorized"},
                       Case{599, "balance query failed: HTTP 599 <unknown status code>"}}) {
    SCOPED_TRACE(c.status);
    fake_.set_reply(HostedRoute::Balance, {c.status, R"({"balance":12.5,"username":"ann"})"});
    r = get_balance(state_);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, parse(R"({"balance":12.5,"username":"ann"})"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  for (const auto& req : requests()) EXPECT_EQ(req.header("Authorization"), "Bearer cvn-key");
}

TEST_F(HostedCommands, EarningsNeedASignInAndPassAnyJsonReplyOn) {
  auto r = get_earnings(state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sign in first");
  EXPECT_TRUE(requests().empty());

  sign_in("tok-e");
  // Unlike the balance, earnings do not depend on the status: a 403 with a JSON body is handed on
  // as a success, and only a body that does not parse fails.
  fake_.set_reply(HostedRoute::Earnings, {403, R"({"earnings":[],"note":"x"})"});
  r = get_earnings(state_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, parse(R"({"earnings":[],"note":"x"})"));
  fake_.set_reply(HostedRoute::Earnings, {200, "<html>"});
  r = get_earnings(state_);
  ASSERT_FALSE(r.has_value());
  // A token that a header cannot carry is refused before anything is sent.
  sign_in("tok\r\nX-Injected: 1");
  r = get_earnings(state_);
  ASSERT_FALSE(r.has_value());
  const auto reqs = requests();
  // Two requests for three signed-in calls: the token with the line break was never sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/my/earnings");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-e");
}

// ---- model list ----

TEST_F(HostedCommands, ModelListCloudPartFollowsTheServiceAnswer) {
  // The delimiter J is needed because the text contains a bracket followed by a quote, in
  // "(edge-first)", which would end a plain raw string early.
  const json fallback = parse(
      R"J({"data":[{"id":"vane-lite","name":"vane-lite (edge-first)"},{"id":"vane-pro","name":"vane-pro (flagship)"}]})J");
  struct Case {
    HostedReply reply;
    json cloud;
  };
  // There are three outcomes. JSON with a 200 is passed on whatever its shape, an empty or
  // unparsable body with a 200 gives an empty list, and an error status gives the built-in
  // fallback, even when the body holds a proper list.
  const Case cases[] = {
      {{200, R"({"object":"list","data":[{"id":"m","pricing":{"b":1,"a":2}}]})"},
       parse(R"({"data":[{"id":"m","pricing":{"a":2,"b":1}}],"object":"list"})")},
      {{200, R"([1,"two"])"}, parse(R"([1,"two"])")},
      {{200, ""}, parse(R"({"data":[]})")},
      {{200, "not json"}, parse(R"({"data":[]})")},
      {{401, R"({"data":[{"id":"x"}]})"}, fallback},
      {{500, "oops"}, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    fake_.set_reply(HostedRoute::Models, c.reply);
    EXPECT_EQ(fetch_cloud_models(fake_.api_base(), 5s), c.cloud);
  }
  // A base ending in slashes gives one "/" before "models"; no credentials go out.
  state_->api_key.set("cvn-secret");
  (void)fetch_cloud_models(fake_.api_base() + "///", 5s);
  const auto reqs = requests();
  EXPECT_EQ(reqs.back().path, "/v1/models");
  for (const auto& req : reqs) EXPECT_FALSE(req.has_header("Authorization"));
}

TEST_F(HostedCommands, ModelListTimeOutsAndAnUnreachableService) {
  const json empty = parse(R"({"data":[]})");
  // The point where the time runs out matters. Here the 200 arrives but its body does not end,
  // which counts like an unparsable body and gives the empty list; the reply held back for 3 s
  // below gives the fallback, as an unreachable service does.
  fake_.set_reply(HostedRoute::Models, {200, R"({"data":[{"id":"slow"}]})", "application/json", 0ms, true});
  EXPECT_EQ(fetch_cloud_models(fake_.api_base(), 400ms), empty);  // body unfinished in time
  fake_.set_reply(HostedRoute::Models, {200, "{}", "application/json", 3s});
  EXPECT_EQ(fetch_cloud_models(fake_.api_base(), 300ms), cloud_fallback_models());
  fake_.stop();
  EXPECT_EQ(fetch_cloud_models(fake_.api_base(), 5s), cloud_fallback_models());
}

TEST(ModelListEntries, LocalEntriesCopyTheCatalogueFields) {
  // The id gains the prefix "local:" while the name keeps the bare catalogue id; "file" and "desc"
  // are not copied.
  EXPECT_EQ(local_model_to_json(
                parse(R"({"id":"Qwen3-0.6B-Q8_0","file":"f","size_mb":640,"tier":"light","desc":"d","downloaded":true})")),
            parse(R"({"downloaded":true,"id":"local:Qwen3-0.6B-Q8_0","name":"Qwen3-0.6B-Q8_0","size_mb":640,"tier":"light"})"));
  // Missing fields become null instead of being left out. An id that is not a string adds nothing
  // after the prefix, but is still copied into the name as it is.
  EXPECT_EQ(local_model_to_json(parse(R"({"id":7})")),
            parse(R"({"downloaded":null,"id":"local:","name":7,"size_mb":null,"tier":null})"));
}

// ---- top-up ----

TEST_F(HostedCommands, OrderNeedsASignInAndSendsTheAmountAsAFloat) {
  auto r = topup_create(state_, 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sign in first");
  EXPECT_TRUE(requests().empty());

  sign_in("tok-o", "ann");
  fake_.set_reply(HostedRoute::Order, {200, R"({"success":true,"orderId":"o1","amount":"20.01"})"});
  // Each amount goes out as given, zero and negative ones too. The result is the service's own
  // reply, so its "20.01" comes back whatever was asked for.
  for (double amount : {20.0, 20.5, 0.0, -3.0}) {
    r = topup_create(state_, amount);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, parse(R"({"amount":"20.01","orderId":"o1","success":true})"));
  }
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/usdt/order");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-o");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"amountUsd":20.0,"app":"corvane","username":"ann"})");
  EXPECT_EQ(reqs[1].body, R"({"amountUsd":20.5,"app":"corvane","username":"ann"})");
  EXPECT_EQ(reqs[2].body, R"({"amountUsd":0.0,"app":"corvane","username":"ann"})");
  EXPECT_EQ(reqs[3].body, R"({"amountUsd":-3.0,"app":"corvane","username":"ann"})");
}

// Only a boolean true in "success" counts: the string "true" fails, while a 500 with a true one
// succeeds. The message is used when it is a string, even an empty one; otherwise the text is
// "order failed".
TEST_F(HostedCommands, OrderRepliesWithoutSuccessFail) {
  sign_in("t");
  struct Case {
    int status;
    const char* body;
    // An optional is needed because an empty string is itself an expected error here, so it cannot
    // stand for success as in the balance test.
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {200, R"({})", "order failed"},
      {200, R"({"success":false,"message":"amount too small"})", "amount too small"},
      {200, R"({"success":"true","message":3})", "order failed"},
      {200, R"({"success":false,"message":""})", ""},
      {500, R"({"success":true,"orderId":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.set_reply(HostedRoute::Order, {c.status, c.body});
    auto r = topup_create(state_, 5);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, parse(c.body));
    }
  }
  fake_.set_reply(HostedRoute::Order, {200, "<html>"});
  EXPECT_FALSE(topup_create(state_, 5).has_value());
}

TEST_F(HostedCommands, StatusSendsTheOrderIdAsOneEncodedSegment) {
  fake_.set_reply(HostedRoute::OrderStatus, {404, R"({"status":"expired"})"});
  struct Case {
    const char* id;
    const char* path;
  };
  // The id must not change the shape of the path. A raw "/", "?" or "#" would split it, and "." or
  // ".." could be resolved away as a path step, so these are percent-encoded. Other text is
  // encoded by its UTF-8 bytes: "ü" becomes %C3%BC.
  const Case cases[] = {
      {"ord_12-AB", "/api/usdt/status/ord_12-AB"},
      {"a/b", "/api/usdt/status/a%2Fb"},
      {"..", "/api/usdt/status/%2E%2E"},
      {".", "/api/usdt/status/%2E"},
      {"x?y#z", "/api/usdt/status/x%3Fy%23z"},
      {"ü %", "/api/usdt/status/%C3%BC%20%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // signed out: the request still goes out with an empty Bearer
    auto r = topup_status(state_, c.id);
    // The fake answers 404, yet the call succeeds: the JSON body is the result, whatever this
    // status says.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, parse(R"({"status":"expired"})"));
    // This has to be a copy, because the list returned by requests() is gone at the end of the
    // line.
    const auto req = requests().back();
    EXPECT_EQ(req.path, c.path);
    // "Bearer " with nothing after it (the fake's parser may drop the blank)
    EXPECT_TRUE(req.header("Authorization") == "Bearer " || req.header("Authorization") == "Bearer")
        << req.header("Authorization");
  }
  for (const auto& req : requests()) EXPECT_EQ(req.method, "GET");
}

// ---- through the dispatcher ----

TEST_F(HostedCommands, PageCallsWithBadArgumentsSendNothing) {
  shell::AppBuilder b;
  b.manage(state_);
  b.invoke_handler(dispatch_command);
  auto host = shell::HeadlessHost::start(std::move(b));
  // Signing in first makes sure that the calls below fail over their arguments and not over a
  // missing sign-in. The host shares state_, so setting it after the start still takes effect.
  sign_in("tok");
  // The rows hold a number for a string, a string for a number, a missing argument and a null one.
  const std::pair<const char*, json> calls[] = {
      {"topup_status", {{"orderId", 42}}},
      {"topup_create", {{"amountUsd", "20"}}},
      {"account_login", {{"email", "a@b.c"}}},
      {"account_login", {{"email", "a@b.c"}, {"password", nullptr}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(args.dump());
    auto a = host->invoke(name, args);
    // An answer must arrive at all before its ok flag means anything: a bad argument is a failed
    // answer, not silence.
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    EXPECT_FALSE(a->error().empty());
  }
  EXPECT_TRUE(requests().empty());

  // A whole amount from the page still goes out as a float.
  fake_.set_reply(HostedRoute::Order, {200, R"({"success":true})"});
  auto a = host->invoke("topup_create", {{"amountUsd", 20}});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->ok) << a->value.dump();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].body, R"({"amountUsd":20.0,"app":"corvane","username":"ann"})");

  // The hardware probe answers inline with the hardware object.
  a = host->invoke("get_node_info");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->ok);
  // The tier list is fixed, so the count is 3 whatever hardware runs the test.
  EXPECT_EQ(a->value["tiers"].size(), 3u);
}

}  // namespace
}  // namespace corvane::app
