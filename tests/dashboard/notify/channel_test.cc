// The pieces under delivery: sealed secrets and their key file, templates,
// channel settings with masking, the body each preset sends, the address
// policy, URLs, and the mail's wire form.
#include "dashboard/app/alerts/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "dashboard/app/alerts/message.h"
#include "dashboard/app/alerts/secret_box.h"
#include "net/dns/helper_process.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using vorlix::testing::TempDir;

// --- sealed secrets ---

TEST(SecretBoxTest, SealsWithAFreshNonceAndDetectsAnyChange) {
  // A fixed key filled with sevens keeps the test independent of any key file. The box is built
  // from it before the key is changed further down, so that box goes on using the sevens.
  SecretBox::Key key{};
  key.fill(7);
  const SecretBox box(key);
  // The same text is sealed twice under one key. The two results can differ only if something new,
  // the nonce, goes into each call.
  Result<std::string> a = box.Seal("token-123");
  Result<std::string> b = box.Seal("token-123");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "same nonce twice";
  EXPECT_EQ(a->find("token-123"), std::string::npos);
  Result<std::string> opened = box.Open(*a);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "token-123");
  // Flips the lowest bit of one byte at a time over the whole sealed value, whatever part that
  // byte belongs to. Open must report an error for each position and must not hand back altered
  // text.
  for (size_t i = 0; i < a->size(); ++i) {
    std::string bad = *a;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(box.Open(bad).ok()) << "byte " << i;
  }
  // A value cut to its first 20 bytes must come back as an error as well, so Open has to cope with
  // input shorter than what Seal produces.
  EXPECT_FALSE(box.Open(a->substr(0, 20)).ok());
  // Only the local key changes here. The value sealed under the sevens is then opened with a box
  // of eights, and the error names both possible causes.
  key.fill(8);
  EXPECT_EQ(SecretBox(key).Open(*a).error().message(),
            "failed to open a secret: wrong key or altered value");
}

// Follows one key file through its life: made on first use, read again on the next, then refused
// once for its mode and once for its length.
TEST(SecretBoxTest, KeyFileIsMadeOwnerOnlyAndRefusedWhenOthersMayReadIt) {
  TempDir dir;
  const std::string path = dir.file("secret.key");
  Result<SecretBox> first = SecretBox::FromKeyFile(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The same key on the next start: what was sealed opens.
  Result<std::string> sealed = first->Seal("pw");
  // The file exists by now, so this call has to read it. If it made a new key instead, Open would
  // fail and ValueOr would give an empty text in place of "pw".
  Result<SecretBox> second = SecretBox::FromKeyFile(path);
  ASSERT_TRUE(second.ok() && sealed.ok());
  EXPECT_EQ(second->Open(*sealed).ValueOr(""), "pw");

  // Group read alone is enough for a refusal, although the 32 bytes inside are still a good key.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(SecretBox::FromKeyFile(path).error().message(),
            "failed to load the secrets key: " + path +
                " may be read by others (mode 0640): make it 0600");
  // The mode is put right first, so the next refusal can come only from the length. "short" has 5
  // bytes, the number the message must give.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  vorlix::testing::WriteFile(path, "short");
  EXPECT_EQ(SecretBox::FromKeyFile(path).error().message(),
            "failed to load the secrets key: " + path + " holds 5 bytes, not 32");
}

// --- templates ---

TEST(TemplateTest, SubstitutesKnownFieldsAndEscapesForJson) {
  Notification n = SampleNotification();
  n.rule_name = "cpu \"high\"\n<b>";
  struct Case {
    const char* tmpl;
    bool json_escape;
    std::string want;  // the result, or the error
  };
  // Blanks inside the braces are ignored, as the host field shows. The rows that fail pin the
  // position as well as the wording: in "a {{rule" the letter and the blank take bytes 0 and 1, so
  // the open braces are reported at byte 2. Empty braces count as a field with an empty name, not
  // as plain text.
  const Case cases[] = {
      {"{{rule}} on {{ host }}", false, "cpu \"high\"\n<b> on web-1"},
      // A value cannot close the string it stands in.
      {R"({"t":"{{rule}}"})", true, R"({"t":"cpu \"high\"\n\u003cb\u003e"})"},
      {"{{value}}{{unit}} > {{threshold}}", false, "97.5% > 90"},
      {"{{started_at}} {{kind}}", false, "2023-11-14T22:13:20Z firing"},
      {"plain text, no fields", false, "plain text, no fields"},
      {"{{nope}}", false, "template: unknown field \"nope\""},
      {"a {{rule", false, "template: \"{{\" at byte 2 is not closed"},
      {"{{}}", false, "template: unknown field \"\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RenderTemplate(c.tmpl, n, c.json_escape);
    // Result and error are folded into one string, so a single column of the table serves for both
    // outcomes.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.tmpl;
  }
  // ValidateTemplate returns an error object that tests false when there is none, so EXPECT_FALSE
  // means the template was accepted.
  EXPECT_FALSE(ValidateTemplate(R"({"t":"{{rule}}"})", true));
  // Here the field stands without quotes around it. The rule name then lands in the document as
  // bare words, and the rendered result no longer parses.
  EXPECT_EQ(ValidateTemplate(R"({"t":{{rule}}})", true).message(),
            "template: the result is not valid JSON");
  // With the JSON flag off only the fields are checked, so a sentence that is no JSON document
  // passes.
  EXPECT_FALSE(ValidateTemplate("{{rule}} is {{kind}}", false));
}

// --- settings ---

TEST(ChannelSettingsTest, RefusesWhatCannotWork) {
  struct Case {
    const char* type;
    json settings;
    std::string want;
  };
  // In these braces a list of name and value pairs becomes a JSON object, while a list holding one
  // text, as for "to", becomes an array. The header value and the mail address with a line break
  // matter most: written out unchanged, each would start a line of its own in the request or in
  // the SMTP dialogue.
  const Case cases[] = {
      {"pager", json::object(), "unknown channel type \"pager\""},
      {"webhook", json::object(), "url is required"},
      {"webhook", {{"url", "ftp://x/"}}, "url: the URL is not valid: want http:// or https://"},
      {"webhook", {{"url", "http://u:p@x/"}}, "url: the URL is not valid: user information in the URL"},
      {"webhook", {{"url", "http://x/"}, {"extra", 1}}, "settings: webhook has no field \"extra\""},
      {"webhook", {{"url", "http://x/"}, {"headers", {{"Host", "y"}}}},
       "headers: Host is set by the dashboard"},
      {"webhook", {{"url", "http://x/"}, {"headers", {{"X-A", "a\r\nB: c"}}}},
       "headers: the value of X-A must be printable"},
      {"webhook", {{"url", "http://x/"}, {"template", "{{rule"}},
       "template: \"{{\" at byte 0 is not closed"},
      {"webhook", {{"url", "http://x/"}, {"template", "{{rule}}"}},
       "template: the result is not valid JSON"},
      {"slack", json::object(), "url is required"},
      {"telegram", {{"token", "a/b"}, {"chat_id", "1"}},
       "token: letters, digits, \":\", \"_\" and \"-\" only"},
      {"ntfy", {{"topic", "../admin"}}, "topic: letters, digits, \"_\" and \"-\" only"},
      {"email", {{"host", "mx"}, {"from", "a@b"}, {"to", json::array()}},
       "to must list 1 to 50 addresses"},
      {"email", {{"host", "mx"}, {"from", "a@b"}, {"to", {"x@y>\r\nRCPT TO:<z@w"}}},
       "to: \"x@y>\\r\\nRCPT TO:<z@w\" is not a mail address"},
      {"email", {{"host", "mx"}, {"from", "a@b"}, {"to", {"x@y"}}, {"port", 0}},
       "port must be a port number (1 to 65535)"},
      {"email",
       {{"host", "mx"}, {"from", "a@b"}, {"to", {"x@y"}}, {"security", "none"}, {"username", "u"}},
       "a username needs security starttls or tls: the password would travel in the clear"},
  };
  for (const Case& c : cases) {
    // The empty third argument means there are no earlier settings, as when a channel is first
    // created.
    Result<ChannelSettings> got = CheckSettings(c.type, c.settings, {});
    // No row wants the text "accepted", so settings that slip through the check show up as a
    // mismatch along with their JSON.
    EXPECT_EQ(got.ok() ? "accepted" : got.error().message(), c.want) << c.settings.dump();
  }
}

// Walks settings through the round trip of an edit form: check, mask, send back, check again with
// the stored settings as the third argument. That argument is what lets a mask be turned back into
// the value it hides.
TEST(ChannelSettingsTest, SecretsAreSplitOffMaskedAndKeptWhenSentBackMasked) {
  Result<ChannelSettings> first = CheckSettings(
      "webhook", {{"url", "https://hooks.example/x"}, {"headers", {{"Authorization", "Bearer t1"}}}},
      {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The plain half must not contain the token anywhere, so the whole dump is searched and not just
  // the headers field.
  EXPECT_EQ(first->plain.dump().find("t1"), std::string::npos);
  const json shown = MaskedSettings("webhook", *first);
  EXPECT_EQ(shown["headers"], json({{"Authorization", "********"}}));
  EXPECT_EQ(shown.dump().find("t1"), std::string::npos);
  // The form sends back what it showed, plus a new header.
  json back = shown;
  // One header now holds the mask and one a new value. The check has to decide for each header by
  // itself, not for the headers as a whole.
  back["headers"]["X-Other"] = "o";
  Result<ChannelSettings> second = CheckSettings("webhook", back, *first);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Both headers end up in the secret half, so a header value is treated as secret whatever its
  // name. A stored row of asterisks would be sent to the receiver as the credential.
  EXPECT_EQ(second->secret["headers"],
            json({{"Authorization", "Bearer t1"}, {"X-Other", "o"}}));

  Result<ChannelSettings> mail = CheckSettings(
      "email", {{"host", "mx"}, {"from", "a@b.c"}, {"to", {"x@y.z"}}, {"username", "u"},
                {"password", "pw1"}},
      {});
  ASSERT_TRUE(mail.ok()) << mail.error().message();
  // No port was given, so the check has filled in 587, and the default is part of the stored
  // settings.
  EXPECT_EQ(mail->plain["port"], 587);
  EXPECT_EQ(MaskedSettings("email", *mail)["password"], "********");
  json edit = MaskedSettings("email", *mail);
  // The masked form goes back untouched. The password must be the stored one, not the eight
  // asterisks.
  Result<ChannelSettings> kept = CheckSettings("email", edit, *mail);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->secret["password"], "pw1");
  // Any text other than the mask counts as a new password and replaces the stored one.
  edit["password"] = "pw2";
  EXPECT_EQ(CheckSettings("email", edit, *mail)->secret["password"], "pw2");
}

TEST(ChannelSettingsTest, EachPresetSendsTheBodyItsServiceExpects) {
  Notification n = SampleNotification();
  n.rule_name = "disk full";
  // Without a link the text of the message does not depend on a dashboard address.
  n.url = "";
  // The expected text comes from the same function the presets use. This test therefore pins the
  // envelope around the message, and leaves the wording to others.
  const std::string text = Text(n);
  struct Case {
    const char* type;
    json settings;
    std::string url;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The Telegram row gives its base address with a trailing slash, which must not be doubled
  // before "bot". For ntfy the topic travels in the JSON body, the request goes to the root of the
  // server, and the token becomes a bearer header. The webhook row uses plain text, so its body is
  // the rendered template and no JSON at all.
  const Case cases[] = {
      {"slack", {{"url", "https://hooks.slack.example/T/B/x"}}, "https://hooks.slack.example/T/B/x",
       {{"text", text}}, {}},
      {"discord", {{"url", "https://discord.example/api/webhooks/1/t"}},
       "https://discord.example/api/webhooks/1/t", {{"content", text}}, {}},
      {"telegram", {{"token", "123:abc"}, {"chat_id", "-100"}, {"api_url", "https://tg.example/"}},
       "https://tg.example/bot123:abc/sendMessage", {{"chat_id", "-100"}, {"text", text}}, {}},
      {"ntfy", {{"server", "https://ntfy.example"}, {"topic", "ops"}, {"token", "tk"}},
       "https://ntfy.example/",
       {{"topic", "ops"}, {"title", Title(n)}, {"message", text}, {"priority", 5}},
       {{"Authorization", "Bearer tk"}}},
      {"webhook",
       {{"url", "http://h.example/x"}, {"template", "{{rule}}: {{value}}"}, {"content_type", "text/plain"}},
       "http://h.example/x", "disk full: 97.5", {}},
  };
  for (const Case& c : cases) {
    Result<ChannelSettings> settings = CheckSettings(c.type, c.settings, {});
    ASSERT_TRUE(settings.ok()) << c.type << ": " << settings.error().message();
    Result<Outgoing> out = BuildOutgoing(c.type, *settings, n);
    ASSERT_TRUE(out.ok()) << c.type;
    EXPECT_EQ(out->post.url, c.url) << c.type;
    // A JSON string in the table stands for a raw body to be compared byte for byte. Other bodies
    // are parsed first, so the order of their keys does not matter.
    if (c.body.is_string()) {
      EXPECT_EQ(out->post.body, c.body.get<std::string>()) << c.type;
    } else {
      EXPECT_EQ(json::parse(out->post.body), c.body) << c.type;
    }
    // The lists must be equal, so a header nobody asked for fails the row too. The content type
    // set for the webhook is not expected among them.
    EXPECT_EQ(out->post.headers, c.headers) << c.type;
  }
}

// --- where channels may connect ---

TEST(AddressPolicyTest, RefusesLoopbackLinkLocalAndTheOwnPort) {
  const auto ep = [](const char* address, uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
  };
  // Stands for the addresses of the machine the dashboard runs on, passed in so that the test does
  // not depend on real interfaces.
  const std::vector<asio::ip::address> own = {asio::ip::make_address("192.0.2.10")};
  // The two policies differ only in whether loopback is allowed. Both name 8080 as the dashboard's
  // own port.
  const AddressPolicy strict{false, 8080};
  const AddressPolicy loose{true, 8080};
  struct Case {
    tcp::endpoint endpoint;
    bool strict_allows;
    bool loose_allows;
  };
  // The mapped IPv6 form of the IPv4 loopback address must be seen for what it is. Port 8080 is
  // refused only together with an address of this machine: the own address from the list and
  // loopback fail under both policies, while a foreign host on 8080 passes. Multicast is refused
  // under both.
  const Case cases[] = {
      {ep("203.0.113.5", 443), true, true},
      {ep("10.1.2.3", 80), true, true},  // private networks hold real receivers
      {ep("127.0.0.1", 9000), false, true},
      {ep("127.8.9.1", 9000), false, true},
      {ep("::1", 9000), false, true},
      {ep("::ffff:127.0.0.1", 9000), false, true},
      {ep("169.254.169.254", 80), false, true},
      {ep("fe80::1", 80), false, true},
      {ep("0.0.0.0", 80), false, true},
      {ep("::", 80), false, true},
      // The dashboard's own port on this machine, whatever the setting.
      {ep("127.0.0.1", 8080), false, false},
      {ep("192.0.2.10", 8080), false, false},
      {ep("203.0.113.5", 8080), true, true},
      {ep("224.0.0.1", 80), false, false},
  };
  for (const Case& c : cases) {
    // RefusalReason answers with a text, and an empty one means the connection is allowed.
    EXPECT_EQ(RefusalReason(c.endpoint, strict, own).empty(), c.strict_allows)
        << c.endpoint << " strict";
    EXPECT_EQ(RefusalReason(c.endpoint, loose, own).empty(), c.loose_allows)
        << c.endpoint << " loose";
  }
}

TEST(UrlTest, ParsesTheFormsChannelsUse) {
  struct Case {
    const char* text;
    std::string want;  // "origin target", or the error
  };
  // The fragment is dropped, since it is not sent in a request. A missing path becomes "/", also
  // in front of a bare query, so "?x" gives the target "/?x". An IPv6 host keeps its brackets in
  // the origin, where they separate the address from the port.
  const Case cases[] = {
      {"https://hooks.example/a/b?c=d#frag", "https://hooks.example /a/b?c=d"},
      {"http://h.example", "http://h.example /"},
      {"http://h.example:8081?x", "http://h.example:8081 /?x"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443 /x"},
      {"https://h.example:99999/", "the URL is not valid: bad port"},
      {"https://h example/", "the URL is not valid: blanks or control characters"},
      {"https:///x", "the URL is not valid: no host"},
  };
  for (const Case& c : cases) {
    Result<Url> url = ParseUrl(c.text);
    EXPECT_EQ(url.ok() ? url->Origin() + " " + url->target : url.error().message(), c.want)
        << c.text;
  }
}

TEST(PublicUrlTest, TakesABaseForHostLinksOnly) {
  struct Case {
    const char* text;
    std::string want;  // the base, or the error
  };
  // A path is kept, because the dashboard may sit below a prefix, but a query or fragment is
  // refused: links are made by appending to the base. Errors from the URL parser come through with
  // the option's name in front.
  const Case cases[] = {
      {"https://dash.example", "https://dash.example"},
      // Trailing slashes go, so links do not read "//#/hosts".
      {"http://10.0.0.5:8080/vorlix//", "http://10.0.0.5:8080/vorlix"},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://dash.example/?a=b", "--public-url: a query has no place in it"},
      {"https://dash.example/#/", "--public-url: a fragment has no place in it"},
      {"ftp://dash.example", "--public-url: the URL is not valid: want http:// or https://"},
      {"https://u:p@dash.example", "--public-url: the URL is not valid: user information in the URL"},
      {"dash.example", "--public-url: the URL is not valid: want http:// or https://"},
  };
  for (const Case& c : cases) {
    Result<std::string> url = ParsePublicUrl(c.text);
    EXPECT_EQ(url.ok() ? *url : url.error().message(), c.want) << c.text;
  }
}

// --- mail on the wire ---

TEST(MailDataTest, DotStuffsCrlfsAndKeepsHeadersOnOneLine) {
  Mail mail;
  mail.from = "a@b.c";
  mail.to = {"x@y.z", "u@v.w"};
  // The subject mixes a letter outside ASCII with a line break followed by what looks like another
  // header. Both must be dealt with before the text reaches a header line.
  mail.subject = "disk \u00fcber 90 %\r\nBcc: evil@x.y";
  // The body mixes bare line feeds with CRLF, has lines that begin with dots, and ends in a lone
  // dot without a line break.
  mail.body = "one\n.two\r\n..three\n.";
  // Date and message id are passed in, so the whole output can be compared byte for byte.
  const std::string data = MailData(mail, "Thu, 01 Jan 2026 00:00:00 +0000", "<id@b.c>");
  // Each body line ends in CRLF, and a line that starts with a dot gets one more: ".two" becomes
  // "..two" and the last "." becomes "..". Without that, SMTP would take the lone dot as the end
  // of the mail. The single dot at the very end is the real end mark.
  EXPECT_EQ(data,
            "From: a@b.c\r\nTo: x@y.z, u@v.w\r\n"
            "Subject: =?UTF-8?B?ZGlzayDDvGJlciA5MCAlICBCY2M6IGV2aWxAeC55?=\r\n"
            "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\nMessage-ID: <id@b.c>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n"
            "one\r\n..two\r\n...three\r\n..\r\n.\r\n");
  // A subject of ASCII only is written as it is, without encoding, so the line break has to be
  // removed on this path too. It turns into a blank, and "Bcc:" stays part of the subject.
  mail.subject = "plain\nBcc: evil@x.y";
  EXPECT_NE(MailData(mail, "d", "<i>").find("Subject: plain Bcc: evil@x.y\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlix::dashboard::alerts
