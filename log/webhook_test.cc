/*
 * Tests the webhook writers against an in-process HTTP receiver on loopback that records each post
 * and answers with a status the test chooses. A fixed time zone and instant make the time prefix
 * of every message predictable. The tests check the form and JSON bodies byte for byte, which
 * failures are returned, redirects and level filtering, and encodeForm alone.
 */
#include "log/webhook.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "log/json.h"
#include "log/outputs.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::utc;

// A local webhook receiver that records every post and answers with a chosen status.
class Receiver {
 public:
  // One recorded post; form holds the fields the server parsed from the form body, which the tests
  // read by name.
  struct Post {
    std::string path, contentType, body;
    std::map<std::string, std::string> form;
  };

  Receiver() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread reads posts(), so both sides
      // take mu_.
      std::lock_guard<std::mutex> l(mu_);
      Post p{req.path, req.get_header_value("Content-Type"), req.body, {}};
      for (const auto& [k, v] : req.params) p.form[k] = v;
      posts_.push_back(p);
      res.status = status_;
      // The writers drop this body; it only makes the answer a complete one.
      res.set_content("ignored answer", "text/plain");
    };
    svr_.Post("/hook", record);
    // Sends any post back to /hook with 307, which keeps the method and body, so a followed
    // redirect is recorded like a direct post.
    svr_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/hook");
    });
    // Port 0 is never fixed: the server takes a free loopback port, and url() builds addresses
    // from it.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Receiver() {
    // stop ends listen_after_bind, so the join below returns.
    svr_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/hook") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Takes effect for the posts that follow; status_ is atomic because the server threads read it.
  void answer(int status) { status_ = status; }
  // Returns a copy, so the caller can index it after later posts arrive.
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }

 private:
  httplib::Server svr_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Post> posts_;  // GUARDED_BY(mu_)
  std::atomic<int> status_{200};
};

class WebhookTest : public ::testing::Test {
 protected:
  // The POSIX zone "EET-2" is two hours east of UTC, so the 19:46:33 UTC in `when` is written as
  // 21:46:33. Its fraction of a second never appears in the prefix.
  testutil::ZoneGuard zone{"EET-2"};
  LogTime when = utc(2031, 11, 28, 19, 46, 33, 250000000);  // 21:46:33 local
  Receiver rx;

  // Init takes the settings as JSON text; a failure is reported but the writer is still returned.
  std::unique_ptr<LogAdapter> make(std::unique_ptr<LogAdapter> out, const ojson& settings) {
    error e = out->Init(settings.dump());
    EXPECT_FALSE(e) << e.Error();
    return out;
  }
};

TEST_F(WebhookTest, ChatFormHasSortedFieldsAndOptionalOnesOnlyWhenSet) {
  // The keys "Title" and "webhookURL" are spelled with other cases, and the expected body shows
  // they are still taken. The empty URLs leave their fields out.
  auto bare = make(newJLWriter(), {{"authorname", "ops team"}, {"Title", "t&x"}, {"webhookURL", rx.url()},
                                   {"redirecturl", ""}, {"imageurl", ""}});
  ASSERT_FALSE(bare->WriteMsg(when, "[E] disk 2000 failed: 100%", 3));
  auto full = make(newJLWriter(), {{"authorname", "a"}, {"title", "t"}, {"webhookurl", rx.url()},
                                   {"redirecturl", "https://x.test/r?a=1"}, {"imageurl", "https://x.test/i.png"}});
  ASSERT_FALSE(full->WriteMsg(when, "[I] m", 6));

  auto posts = rx.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
  // Keys are sorted authorName < text < title. ":" becomes %3A, "[" becomes %5B, "%" becomes %25,
  // and the "&" in the title becomes %26.
  EXPECT_EQ(posts[0].body, "authorName=ops+team&text=2031-11-28+21%3A46%3A33+%5BE%5D+disk+2000+failed%3A+100%25&title=t%26x");
  EXPECT_EQ(posts[1].body,
            "authorName=a&imageUrl=https%3A%2F%2Fx.test%2Fi.png&redirectUrl=https%3A%2F%2Fx.test%2Fr%3Fa%3D1&"
            "text=2031-11-28+21%3A46%3A33+%5BI%5D+m&title=t");
}

TEST_F(WebhookTest, SlackPayloadStaysValidJsonWhateverTheMessage) {
  auto out = make(newSLACKWriter(), {{"webhookurl", rx.url()}});
  const std::string msg = "[W] quote \" backslash \\ newline\n tag <b> & tab\t";
  ASSERT_FALSE(out->WriteMsg(when, msg, 4));
  auto posts = rx.posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].form.size(), 1u);
  ojson payload;
  // parseJson returns no error only when the payload is a complete JSON value, whatever quotes,
  // backslashes or control characters the message held.
  ASSERT_FALSE(parseJson(posts[0].form["payload"], payload)) << posts[0].form["payload"];
  EXPECT_EQ(payload, (ojson{{"text", "2031-11-28 21:46:33 " + msg}}));

  ASSERT_FALSE(out->WriteMsg(when, "[I] a b", 6));
  // The raw body shows the JSON braces and quotes form-escaped, which is the second escaping
  // layer.
  EXPECT_EQ(rx.posts()[1].body, "payload=%7B%22text%22%3A%222031-11-28+21%3A46%3A33+%5BI%5D+a+b%22%7D");
}

TEST_F(WebhookTest, FailuresAreReturned) {
  auto jl = make(newJLWriter(), {{"webhookurl", rx.url()}});
  auto slack = make(newSLACKWriter(), {{"webhookurl", rx.url()}});
  rx.answer(404);
  // 404, 500 and 201 all fail: only 200 counts.
  EXPECT_EQ(jl->WriteMsg(when, "[E] x", 3).Error(), "Post webhook failed 404 Not Found 404");
  rx.answer(500);
  EXPECT_EQ(slack->WriteMsg(when, "[E] x", 3).Error(), "Post webhook failed 500 Internal Server Error 500");
  rx.answer(201);
  EXPECT_EQ(slack->WriteMsg(when, "[E] x", 3).Error(), "Post webhook failed 201 Created 201");

  // Nothing listens on a port that was just released.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Binding to port 0 lets the system choose a free port, getsockname reads it, and closing the
  // socket leaves that port with no listener.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  close(s);
  std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/hook";
  auto gone = make(newSLACKWriter(), {{"webhookurl", dead}});
  error e = gone->WriteMsg(when, "[E] x", 3);
  ASSERT_TRUE(e);
  // The error starts with the quoted URL, followed by the transport's reason.
  EXPECT_EQ(e.Error().rfind("Post \"" + dead + "\": ", 0), 0u) << e.Error();
  auto notHttp = make(newSLACKWriter(), {{"webhookurl", "file:///etc/passwd"}});
  // The protocol limit refuses a file URL before anything is read.
  EXPECT_TRUE(notHttp->WriteMsg(when, "[E] x", 3));
}

TEST_F(WebhookTest, RedirectIsFollowedAndLevelFilters) {
  // /moved redirects to /hook, and level 4 admits only messages numbered 4 or lower.
  auto out = make(newJLWriter(), {{"webhookurl", rx.url("/moved")}, {"level", 4}});
  EXPECT_FALSE(out->WriteMsg(when, "[I] filtered", 6));
  EXPECT_TRUE(rx.posts().empty());
  ASSERT_FALSE(out->WriteMsg(when, "[W] kept", 4));
  auto posts = rx.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The recorded path is the redirect's target, so the post was sent again there.
  EXPECT_EQ(posts[0].path, "/hook");
  EXPECT_EQ(posts[0].form["text"], "2031-11-28 21:46:33 [W] kept");
}

TEST(EncodeForm, EscapesAsQueryComponents) {
  // "+" is escaped to %2B so it is not read as a space, the ä bytes become %C3%A4, and the key "k
  // y" with an empty value gives "k+y=".
  EXPECT_EQ(encodeForm({{"b", "x y"}, {"a", "~-_.+/?=&%\xc3\xa4"}, {"k y", ""}}),
            "a=~-_.%2B%2F%3F%3D%26%25%C3%A4&b=x+y&k+y=");
}

}  // namespace
}  // namespace zelvane
