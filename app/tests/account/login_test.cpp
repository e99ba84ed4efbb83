/*
 * Drives login, registration, logout and the referral call against a scripted HTTPS server and
 * checks three sides of each: the exact request sent, the result or failure text handed back, and
 * what is left in memory and in account.json. The table tests set a reply, move seen_ up to the
 * current request count, make one call and then expect exactly one new request. Other tests point
 * the service at a closed port, a full listener or a server that stays silent, to pin down the
 * transport failures and their time limits.
 */
#include "app/src/account/login.h"
#include "app/tests/account/account_fixture.h"

namespace nuvela::account::testing {
namespace {

using net::testing::Reply;

// One text stands for each transport failure tested here, from a refused port or rejected
// certificate to a time-out or a reply that is not HTTP, so the page cannot tell them apart.
constexpr const char* kUnreachable = "Serveur NUVELA injoignable. Vérifiez votre connexion.";

TEST_F(ServiceTest, LoginReplies) {
  struct Case {
    Reply reply;
    std::optional<std::string> failure;  // none: logged in
    std::string email = "";              // the e-mail stored on success
  };
  // A string in profile.email wins over the typed address, even an empty one; a number there, or a
  // profile that is no object, falls back to " typed@x " with its spaces kept. The token must be a
  // non-empty string without control characters such as CR, LF or NUL, because it later goes into
  // an Authorization header. For an error status the "error" member is shown if it is a string,
  // even an empty one; otherwise the general text is used.
  const Case cases[] = {
      {Reply::json(200, R"({"token":"tok1"})"), std::nullopt, " typed@x "},
      {Reply::json(200, R"({"token":"tok1","profile":{"email":"server@x"}})"), std::nullopt, "server@x"},
      {Reply::json(200, R"({"token":"tok1","profile":{"email":""}})"), std::nullopt, ""},
      {Reply::json(200, R"({"token":"tok1","profile":{"email":7}})"), std::nullopt, " typed@x "},
      {Reply::json(200, R"({"token":"tok1","profile":"server@x"})"), std::nullopt, " typed@x "},
      {Reply::json(201, R"({"token":"tok1"})"), std::nullopt, " typed@x "},
      {Reply::json(200, "not json"), "réponse serveur invalide"},
      {Reply::json(200, ""), "réponse serveur invalide"},
      {Reply::json(200, R"({"token":""})"), "réponse serveur invalide"},
      {Reply::json(200, R"({"token":5})"), "réponse serveur invalide"},
      {Reply::json(200, R"({"profile":{"email":"a"}})"), "réponse serveur invalide"},
      {Reply::json(200, R"(["tok1"])"), "réponse serveur invalide"},
      {Reply::json(200, R"({"token":"tok\r\nX-Injected: 1"})"), "réponse serveur invalide"},
      {Reply::json(200, R"({"token":"tok\u0000"})"), "réponse serveur invalide"},
      {Reply::json(401, R"({"error":"Identifiants incorrects"})"), "Identifiants incorrects"},
      {Reply::json(401, R"({"error":""})"), ""},
      {Reply::json(400, R"({"error":42})"), "erreur serveur"},
      {Reply::json(403, R"({"message":"non"})"), "erreur serveur"},
      {Reply::json(422, R"(["error"])"), "erreur serveur"},
      {Reply::json(500, "<html><body>Internal Server Error</body></html>"), "erreur serveur"},
      {Reply::close(), kUnreachable},
      {Reply::raw("garbage\r\n\r\n"), kUnreachable},
  };
  for (const Case& c : cases) {
    // Removes the account stored by the previous row. Without this the state would start logged
    // in, and the check that a failed login leaves no file would fail.
    std::filesystem::remove_all(app_dir_);
    server_->set_reply("/api/login", c.reply);
    // Moves the mark up, so that the size check below counts this row's request alone.
    seen_ = server_->requests().size();
    auto state = this->state();
    auto result = login(*state, " typed@x ", "pass \"word\"");
    auto req = sent();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].method, "POST");
    EXPECT_EQ(req[0].path, "/api/login");
    // The typed address goes out with its spaces, the quotes in the password are escaped, and the
    // member order is fixed.
    EXPECT_EQ(req[0].body, R"({"email":" typed@x ","password":"pass \"word\""})");
    EXPECT_EQ(req[0].header("Content-Type"), "application/json");
    EXPECT_EQ(req[0].header_count("Authorization"), 0u);
    if (c.failure) {
      ASSERT_FALSE(result.ok()) << c.reply.body;
      EXPECT_EQ(result.error().message(), *c.failure) << c.reply.body;
      EXPECT_FALSE(account_status(*state).logged_in);
      EXPECT_FALSE(std::filesystem::exists(account_file()));
    } else {
      ASSERT_TRUE(result.ok()) << c.reply.body << " " << result.error().message();
      EXPECT_EQ(result.value(), (AccountStatus{true, c.email}));
      EXPECT_EQ(state->token(), "tok1");
      // load() reads the file again through a new state, so this proves the account reached the
      // disk and not just memory.
      EXPECT_EQ(account_status(*load()).email, c.email) << "account.json holds it";
      EXPECT_EQ(load()->token(), "tok1");
    }
  }
  std::string logged = log_.text();
  // "pass" is part of the password and also of the JSON key, so a logged request body would be
  // caught by either.
  EXPECT_EQ(logged.find("pass"), std::string::npos);
  EXPECT_EQ(logged.find("tok1"), std::string::npos);
}

// The new account overwrites the old one in memory and on disk. The old token is not reported to
// the service, so one request is all that is expected.
TEST_F(ServiceTest, LoginWhileLoggedInReplacesTheAccount) {
  logged_in_as("old", "old@x");
  auto state = this->state();
  server_->set_reply("/api/login", Reply::json(200, R"({"token":"new"})"));
  ASSERT_TRUE(login(*state, "new@x", "p").ok());
  EXPECT_EQ(state->token(), "new");
  EXPECT_EQ(load()->token(), "new");
  auto req = sent();
  ASSERT_EQ(req.size(), 1u) << "no logout for the replaced account";
  EXPECT_EQ(req[0].path, "/api/login");
}

// Without the key store the token cannot be sealed, and it is not written in plain form instead.
// The login still succeeds and lives in memory; the failed write shows up as a log line, and a
// state loaded afterwards finds no account.
TEST_F(ServiceTest, LoginWithoutTheSecretServiceHoldsForThisRun) {
  keys_->set_available(false);
  auto state = this->state();
  server_->set_reply("/api/login", Reply::json(200, R"({"token":"tok1"})"));
  auto result = login(*state, "a@x", "p");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().logged_in);
  EXPECT_EQ(state->token(), "tok1");
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_NE(log_.text().find("Écriture de account.json impossible : "), std::string::npos);
  EXPECT_FALSE(account_status(*load()).logged_in) << "the next start is logged out";
}

// The lone byte FF and the cut-off lead byte C3 each become U+FFFD, which is EF BF BD in UTF-8.
// The request is still sent, so bad input ends in an ordinary reply and not in an exception from
// the JSON writer.
TEST_F(ServiceTest, BadUtf8InABodyIsReplacedNotThrown) {
  server_->set_reply("/api/login", Reply::json(401, R"({"error":"non"})"));
  auto state = this->state();
  auto result = login(*state, "a\xFF@x", "p\xC3");
  ASSERT_FALSE(result.ok());
  auto req = sent();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, "{\"email\":\"a\xEF\xBF\xBD@x\",\"password\":\"p\xEF\xBF\xBD\"}");
}

TEST_F(ServiceTest, UnreachableServiceFailsAtOnce) {
  auto state = load(Service{"https://127.0.0.1:" + std::to_string(net::testing::closed_port()), server_->ca_file()});
  Instant t0 = now();
  auto result = login(*state, "a@x", "p");
  // A refused connection must fail well before the 5 s connect limit; a result near 5 s would mean
  // that the refusal was waited out.
  EXPECT_LT(seconds_between(t0, now()), 2.0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kUnreachable);
  EXPECT_EQ(log_.text(), "") << "the detail of a transport failure is never logged";
}

TEST_F(ServiceTest, UntrustedCertificateIsUnreachable) {
  server_->set_reply("/api/login", Reply::json(200, R"({"token":"tok1"})"));
  auto state = load(Service{server_->base_url(), ""});  // the system's authorities only
  auto result = login(*state, "a@x", "p");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kUnreachable);
  // The scripted reply would log the user in if it were reached. No recorded request means that
  // the exchange stopped at the certificate, before the password was sent.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(account_status(*state).logged_in);
}

// The two time-outs at their real length: 5 s to connect, 15 s for the whole exchange.
TEST_F(ServiceTest, FullAcceptQueueTimesOutAfterFiveSeconds) {
  // The connection is never completed here, so the connect limit has to end the call. The upper
  // bound of 9 s lies below the 15 s of the whole exchange, so that longer limit cannot pass for
  // this one.
  net::testing::FullListener full;
  auto state = load(Service{"https://127.0.0.1:" + std::to_string(full.port()), server_->ca_file()});
  Instant t0 = now();
  auto result = login(*state, "a@x", "p");
  double took = seconds_between(t0, now());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kUnreachable);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 9.0);
}

// The connection succeeds and only the answer is missing, so the connect limit does not apply and
// the limit on the whole exchange ends the call. The lower bound of 14.9 s leaves a little room
// for timer rounding.
TEST_F(ServiceTest, SilentServerTimesOutAfterFifteenSeconds) {
  server_->set_reply("/api/login", Reply::silent());
  auto state = this->state();
  Instant t0 = now();
  auto result = login(*state, "a@x", "p");
  double took = seconds_between(t0, now());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kUnreachable);
  EXPECT_GE(took, 14.9);
  EXPECT_LT(took, 20.0);
}

// White space is cut from both ends by Unicode rules, not just ASCII ones, while a space inside
// stays: the third row sends "CO DE". A code that is missing, empty or all spaces is sent as null,
// so the "ref" member is present in each case.
TEST_F(ServiceTest, RegistrationTrimsTheReferral) {
  struct Case {
    std::optional<std::string> referral;
    // Raw JSON, quotes included, because it is pasted into the expected body as it stands.
    std::string ref_json;
  };
  const Case cases[] = {
      {"CODE42", "\"CODE42\""},
      {"  CODE42 \t\n", "\"CODE42\""},
      {"\xC2\xA0\xE3\x80\x80" "CO DE\xE2\x80\x83", "\"CO DE\""},  // no-break, ideographic, em spaces
      {"   ", "null"},
      {"", "null"},
      {std::nullopt, "null"},
  };
  server_->set_reply("/api/register", Reply::json(200, R"({"token":"reg","profile":{"email":"r@x"}})"));
  for (const Case& c : cases) {
    seen_ = server_->requests().size();
    auto state = this->state();
    auto result = register_account(*state, "r@x", "pw", c.referral);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), (AccountStatus{true, "r@x"}));
    auto req = sent();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].path, "/api/register");
    EXPECT_EQ(req[0].body, R"({"email":"r@x","password":"pw","ref":)" + c.ref_json + "}");
    EXPECT_EQ(req[0].header_count("Authorization"), 0u);
  }
  server_->set_reply("/api/register", Reply::json(409, R"({"error":"Adresse déjà utilisée"})"));
  auto state = this->state();
  std::filesystem::remove_all(app_dir_);
  // The temporary shared_ptr lives until the end of this full expression, so the reference passed
  // in stays valid during the call.
  auto refused = register_account(*this->state(), "r@x", "pw", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Adresse déjà utilisée");
}

TEST_F(ServiceTest, Logout) {
  // Logged out: nothing is sent.
  auto state = this->state();
  EXPECT_EQ(logout(*state).serialize(), R"({"logged_in":false,"email":null})");
  EXPECT_TRUE(sent().empty());

  // Logged in: the service is told with the token and no body, then the account is forgotten.
  logged_in_as("tok-out", "a@x");
  // Built anew because the state above was read before the file existed and would still count as
  // logged out.
  state = this->state();
  // The error status is deliberate: the answer of the service must not keep the user logged in.
  server_->set_reply("/api/logout", Reply::json(500, "down"));
  EXPECT_EQ(logout(*state).serialize(), R"({"logged_in":false,"email":null})");
  // There is no wait here: the test relies on logout having finished its request before it
  // returns.
  auto req = sent();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].path, "/api/logout");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer tok-out");
  EXPECT_EQ(req[0].header("Content-Length"), "0");
  EXPECT_EQ(req[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(req[0].body, "");
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_FALSE(account_status(*state).logged_in);

  // With the service down: logged out all the same.
  logged_in_as("tok-out", "a@x");
  state = load(Service{"https://127.0.0.1:" + std::to_string(net::testing::closed_port()), server_->ca_file()});
  EXPECT_FALSE(logout(*state).logged_in);
  EXPECT_FALSE(std::filesystem::exists(account_file()));
  EXPECT_EQ(log_.text().find("tok-out"), std::string::npos);
}

// Without an account the call fails locally and nothing is sent. With one, any valid JSON is
// accepted, even null, and handed on in compact form with sorted keys, so "[1, null]" becomes
// "[1,null]".
TEST_F(ServiceTest, Invitations) {
  auto state = this->state();
  auto out = fetch_referral(*state);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "connectez-vous pour inviter un ami");
  EXPECT_TRUE(sent().empty());

  logged_in_as("tok-ref", "a@x");
  state = this->state();
  struct Case {
    Reply reply;
    std::optional<std::string> value;  // the JSON handed to the page
    std::string failure = "";
  };
  const Case cases[] = {
      {Reply::json(200, R"({"referred":0,"link":"https://x/r/AB","code":"AB"})"),
       R"({"code":"AB","link":"https://x/r/AB","referred":0})"},
      {Reply::json(200, "{}"), "{}"},
      {Reply::json(200, "[1, null]"), "[1,null]"},
      {Reply::json(200, "null"), "null"},
      {Reply::json(200, "<html>"), std::nullopt, "réponse serveur invalide"},
      {Reply::json(401, R"({"error":"Session expirée"})"), std::nullopt, "Session expirée"},
      {Reply::json(502, "Bad Gateway"), std::nullopt, "erreur serveur"},
      {Reply::close(), std::nullopt, kUnreachable},
  };
  // All rows share one state on purpose: the check after the loop then shows that neither a 401
  // nor a dropped connection logs the user out.
  for (const Case& c : cases) {
    server_->set_reply("/api/referral", c.reply);
    seen_ = server_->requests().size();
    auto result = fetch_referral(*state);
    auto req = sent();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].method, "GET");
    EXPECT_EQ(req[0].path, "/api/referral");
    EXPECT_EQ(req[0].header("Authorization"), "Bearer tok-ref");
    EXPECT_EQ(req[0].body, "");
    if (c.value) {
      ASSERT_TRUE(result.ok()) << c.reply.body;
      EXPECT_EQ(json_text(result.value()), *c.value);
    } else {
      ASSERT_FALSE(result.ok()) << c.reply.body;
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
  EXPECT_TRUE(account_status(*state).logged_in) << "a failed call changes nothing";
}

TEST_F(ServiceTest, OversizedOrDeeplyNestedRepliesAreInvalid) {
  logged_in_as("tok", "a@x");
  auto state = this->state();
  // The two quotes bring this body to the limit plus 2 bytes. It is valid JSON, so size is the
  // only ground for refusing it.
  server_->set_reply("/api/referral", Reply::json(200, "\"" + std::string(kMaxReplyBytes, 'x') + "\""));
  auto big = fetch_referral(*state);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "réponse serveur invalide");
  // With an error status the general server text is expected, even though the body is too long to
  // be read for an "error" member.
  server_->set_reply("/api/referral", Reply::json(500, std::string(kMaxReplyBytes + 1, 'x')));
  auto big_error = fetch_referral(*state);
  ASSERT_FALSE(big_error.ok());
  EXPECT_EQ(big_error.error().message(), "erreur serveur");
  // These 10000 characters are balanced, well-formed JSON; the depth is what gets them refused.
  server_->set_reply("/api/referral", Reply::json(200, std::string(5000, '[') + std::string(5000, ']')));
  auto deep = fetch_referral(*state);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "réponse serveur invalide");
}

}  // namespace
}  // namespace nuvela::account::testing
