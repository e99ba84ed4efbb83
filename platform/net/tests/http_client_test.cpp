/*
 * Drives HttpClient against a real scripted HTTPS server on the loopback interface, and against
 * ports that refuse or stall. A typical test scripts a reply for a path, sends a request and
 * checks the result, often together with what the server recorded. One server and its request log
 * serve the whole suite, while the scripted replies are cleared before each test. Checks on the
 * number of requests therefore compare with a count taken earlier in the same test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/core/clock.h"
#include "platform/net/http_client.h"
#include "platform/net/testing/https_server_suite.h"

namespace nuvela::net {
namespace {

using testing::Reply;
using namespace std::chrono_literals;

class HttpClientTest : public testing::HttpsServerSuite<> {
 protected:
  // A new client trusting the test authority; the cap is the one option that tests vary through
  // it, and its default equals that of ClientOptions.
  HttpClient client(uint64_t cap = 1 << 20) const {
    ClientOptions o;
    o.ca_file = server_->ca_file();
    o.max_body_bytes = cap;
    return HttpClient(o);
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }
  size_t recorded() const { return server_->requests().size(); }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  server_->set_reply("/echo", Reply::json(201, R"({"ok":true})"));
  size_t before = recorded();
  // The reply is scripted for "/echo" and the request adds a query, which shows that the query
  // plays no part in finding the reply although it is recorded.
  auto r = client().send({"POST", url("/echo?x=1"), {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}},
                          std::string("{\"a\":1}")});
  // The streamed message is evaluated on failure alone, so error() is not called on a success,
  // where std::get would throw.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().status, 201);
  EXPECT_EQ(r.value().body, R"({"ok":true})");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), before + 1);
  const auto& q = reqs.back();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/echo?x=1");
  // Lower case on purpose: the lookup ignores case, so the spelling used on the wire does not
  // matter.
  EXPECT_EQ(q.header("authorization"), "Bearer abc");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  // libcurl may add "Expect: 100-continue" to a POST by itself, which costs a round trip or a
  // wait; none may appear here.
  EXPECT_EQ(q.header_count("Expect"), 0u);
  EXPECT_EQ(q.body, "{\"a\":1}");

  // A POST without a body sends an empty one; a GET sends none.
  ASSERT_TRUE(client().send({"POST", url("/echo"), {}, std::nullopt}).ok());
  EXPECT_EQ(server_->requests().back().header("Content-Length"), "0");
  // libcurl labels a POST as a form unless told otherwise, so the header must be absent when the
  // caller gave none.
  EXPECT_EQ(server_->requests().back().header_count("Content-Type"), 0u);
  ASSERT_TRUE(client().send({"GET", url("/echo"), {}, std::nullopt}).ok());
  EXPECT_EQ(server_->requests().back().method, "GET");
  EXPECT_EQ(server_->requests().back().body, "");
}

TEST_F(HttpClientTest, ErrorStatusesHandBackTheReply) {
  // The body is not JSON despite its declared type: an error reply must come back as it was
  // received, without being interpreted.
  for (int status : {400, 401, 404, 500, 503}) {
    server_->set_reply("/s", Reply::json(status, "<html>x</html>"));
    auto r = client().send({"GET", url("/s"), {}, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::Status);
    EXPECT_EQ(r.error().response.status, status);
    EXPECT_EQ(r.error().response.body, "<html>x</html>");
  }
  // The other side of the limit: 399 is below 400 and, having no Location to follow, counts as a
  // success.
  server_->set_reply("/s", Reply::json(399, "fine"));
  EXPECT_TRUE(client().send({"GET", url("/s"), {}, std::nullopt}).ok());
}

TEST_F(HttpClientTest, HeadersWithLineBreaksOrNulAreNeverSent) {
  server_->set_reply("/h", Reply::json(200, "{}"));
  size_t before = recorded();
  // The last value needs its length spelled out: 3 + 1 + 3 = 7 characters. Built from the literal
  // alone, the string would stop at the NUL and be harmless "abc".
  for (std::string bad : {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("abc\rdef"),
                          std::string("abc\0def", 7)}) {
    auto r = client().send({"POST", url("/h"), {{"Authorization", "Bearer " + bad}}, std::string("{}")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::Refused);
    // The refused value stands for a credential, so the message must not quote it. Each bad value
    // begins with "abc", which makes this one search enough.
    EXPECT_EQ(r.error().message.find("abc"), std::string::npos);
  }
  EXPECT_EQ(recorded(), before);
}

TEST_F(HttpClientTest, TransportFailuresAreToldApart) {
  // Nothing listening: refused at once.
  Instant t0 = now();
  auto refused = client().send({"GET", "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", {}, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, FailureKind::Unreachable);
  // Well under the default connect time-out of 5 seconds, so a pass means a real refusal and not
  // an expired wait.
  EXPECT_LT(seconds_between(t0, now()), 2.0);

  // An unknown host name.
  auto unresolved = client().send({"GET", "https://no-such-host.invalid/", {}, std::nullopt});
  // The .invalid domain is reserved and does not resolve, so the failure comes from name
  // resolution.
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().kind, FailureKind::Unreachable);

  // A certificate from an authority we were not told to trust.
  server_->set_reply("/t", Reply::json(200, "{}"));
  // Default options leave ca_file empty, so the system's authorities apply and the one made for
  // this test is unknown to them.
  auto untrusted = HttpClient().send({"GET", url("/t"), {}, std::nullopt});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, FailureKind::Tls);

  // The connection closed without a reply, and a reply that is not HTTP.
  server_->set_reply("/closed", Reply::close());
  auto closed = client().send({"GET", url("/closed"), {}, std::nullopt});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, FailureKind::Transport);
  // These bytes travel inside an established TLS connection, so the failure has to be reported as
  // Transport rather than Tls.
  server_->set_reply("/garbage", Reply::raw("this is not HTTP\r\n\r\n"));
  auto garbage = client().send({"GET", url("/garbage"), {}, std::nullopt});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, FailureKind::Transport);
}

TEST_F(HttpClientTest, ConnectAndTotalTimeOutsEndTheRequest) {
  ClientOptions o;
  o.ca_file = server_->ca_file();
  // The connect limit is the shorter one, so a stalled connection ends at 300 ms as Unreachable;
  // once connected, the 600 ms total applies and gives TimedOut.
  o.connect_timeout = 300ms;
  o.total_timeout = 600ms;
  HttpClient quick(o);

  // Has to stay alive during the send, as its destructor closes the listener and the fillers.
  testing::FullListener full;
  Instant t0 = now();
  auto r = quick.send({"GET", "https://127.0.0.1:" + std::to_string(full.port()) + "/", {}, std::nullopt});
  double took = seconds_between(t0, now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::Unreachable) << r.error().message;
  // The lower bound proves that the client really waited, with a little slack below 0.3 s for
  // timers; the wide upper bound allows for a busy machine.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);

  server_->set_reply("/silent", Reply::silent());
  t0 = now();
  r = quick.send({"GET", url("/silent"), {}, std::nullopt});
  took = seconds_between(t0, now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::TimedOut) << r.error().message;
  EXPECT_GE(took, 0.55);
  EXPECT_LT(took, 3.0);
}

TEST_F(HttpClientTest, RedirectsGoToHttpsOnlyAndFewTimes) {
  server_->set_reply("/from", Reply::redirect(302, url("/to")));
  server_->set_reply("/to", Reply::json(200, "arrived"));
  auto r = client().send({"GET", url("/from"), {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().body, "arrived");

  // The target is the same server and path as above, with just the scheme changed, so the scheme
  // is what stops the client.
  server_->set_reply("/plain", Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server_->port()) + "/to"));
  size_t before = recorded();
  auto plain = client().send({"GET", url("/plain"), {}, std::nullopt});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, FailureKind::Transport);
  EXPECT_EQ(recorded(), before + 1);  // the plain-text target was never asked

  // The path redirects to itself, so the default limit of three redirects is what ends the
  // request.
  server_->set_reply("/loop", Reply::redirect(302, url("/loop")));
  before = recorded();
  auto loop = client().send({"GET", url("/loop"), {}, std::nullopt});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind, FailureKind::Transport);
  EXPECT_EQ(recorded(), before + 4);  // the first request and three redirects

  // Plain HTTP is refused before anything is sent.
  auto http = client().send({"GET", "http://127.0.0.1:" + std::to_string(server_->port()) + "/to", {}, std::nullopt});
  // The kind is left open; what counts is that the request fails.
  EXPECT_FALSE(http.ok());
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  // A proxy address that refuses connections: if any of the variables were honoured, the request
  // would fail.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // libcurl looks at both spellings of the HTTPS variable and falls back to ALL_PROXY, hence the
  // three settings.
  setenv("https_proxy", dead.c_str(), 1);
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  server_->set_reply("/p", Reply::json(200, "direct"));
  auto r = client().send({"GET", url("/p"), {}, std::nullopt});
  // Unset before the assertions, because a failing ASSERT returns from the test and would leave
  // the variables set for the tests after it.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().body, "direct");
}

TEST_F(HttpClientTest, BodiesOverTheCapAreRefused) {
  std::string big(5000, 'x');
  server_->set_reply("/big", Reply::json(200, big));
  // One byte under the body's 5000 fails and exactly 5000 passes below: the cap itself is still
  // allowed.
  auto r = client(4999).send({"GET", url("/big"), {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::TooLarge);
  auto exact = client(5000).send({"GET", url("/big"), {}, std::nullopt});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value().body.size(), 5000u);

  // Without a length announced, the cap is counted as the body arrives.
  server_->set_reply("/stream", Reply::raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big));
  auto streamed = client(1000).send({"GET", url("/stream"), {}, std::nullopt});
  ASSERT_FALSE(streamed.ok());
  // The end of this reply is marked by closing the connection, so its size could not be known from
  // the headers.
  EXPECT_EQ(streamed.error().kind, FailureKind::TooLarge);
}

TEST_F(HttpClientTest, DownloadsStreamToAFileAndLeaveNothingOnFailure) {
  // The process id keeps test processes running side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("nv-net-dl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "model.part";
  std::string body;
  // A TLS record holds at most 16384 bytes, so 70000 bytes need at least five and arrive in
  // pieces. The repeating alphabet makes a lost or misplaced piece show in the comparison.
  for (int i = 0; i < 70000; ++i) body += char('a' + i % 26);
  server_->set_reply("/file", Reply::json(200, body));
  auto r = client(1 << 20).download({"GET", url("/file"), {}, std::nullopt}, file);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), body);
  EXPECT_TRUE(r.value().body.empty());

  // Uses the file left by the successful download, so its absence afterwards proves that even an
  // existing file is removed on failure.
  auto over = client(1000).download({"GET", url("/file"), {}, std::nullopt}, file);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FailureKind::TooLarge);
  EXPECT_FALSE(std::filesystem::exists(file));

  server_->set_reply("/missing", Reply::json(404, "nope"));
  // The error reply has a body of its own, which must not be left behind looking like the
  // downloaded file.
  auto missing = client().download({"GET", url("/missing"), {}, std::nullopt}, file);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, FailureKind::Status);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nuvela::net
