#include "recipients/recipient_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/run_settings.h"
#include "intake/header_filter.h"
#include "recipients/prefrobnicate.h"

namespace {

// Domains are told apart without regard to ASCII case, and an address
// spelt otherwise than its domain's first spelling is kept whole: each must
// still come back byte for byte, and only ASCII letters may fold (bytes
// that differ by 0x20 without being letters are different domains). The
// 21st byte onwards of a domain is compared outside the hash slot. A key
// ends at a comma or colon, so such domains share the key of their first
// part.
TEST(load_recipients, keeps_every_spelling_and_folds_only_letters) {
  const std::string list =
      "ann@b.example\n"
      "ann@B.EXAMPLE\n"
      "bob@b.Example\n"
      "carol@a-domain-name-longer-than-twenty.example\n"
      "dan@a-domain-name-longer-than-TWENTY.example\n"
      "eve@a-domain-name-longer-than-twenty.exampld\n"
      "fay@x[y\n"
      "gus@x{y\n"
      "hal@\xc1.example\n"
      "ida@\xe1.example\n"
      "jo@LOCAL.example\n"
      "kim\n"
      "lee@local.example\n"
      "oli@q.example,r\n"
      "pam@Q.EXAMPLE:s\n"
      "quin@q.example\n"
      "Max@\n"
      "ned@";
  char path[] = "/tmp/skerla-list-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(list.size()), write(fd, list.data(), list.size()));
  close(fd);
  settings.recipient_list_file = path;
  settings.local_domain = "local.example";
  author_address = "max@";

  load_recipients();
  unlink(path);

  std::string got;
  std::string written(recipients.longest_address + 1, '\0');
  recipient r = first_recipient();
  for (std::int32_t i = 0; i < recipients.count; ++i, r = next_recipient(r)) {
    address_in_parts parts = address_parts(r);
    std::string built(parts.before_at);
    if (parts.has_domain) built += '@' + std::string(parts.domain);
    std::size_t length = write_address(r, written.data());
    got += std::string(built) + ' ' + domain_key(r) + ' ' + std::to_string(key_number(r));
    if (std::string_view(written.data(), length) != built || written[length] != '\0')
      got += " (write_address: " + written.substr(0, length) + ')';
    got += '\n';
  }
  EXPECT_EQ(
      "ann@b.example ELPMAXE.B 0\n"
      "ann@B.EXAMPLE ELPMAXE.B 0\n"
      "bob@b.Example ELPMAXE.B 0\n"
      "carol@a-domain-name-longer-than-twenty.example ELPMAXE.YTNEWT-NAHT-REGNOL-EMAN-NIAMOD-A 1\n"
      "dan@a-domain-name-longer-than-TWENTY.example ELPMAXE.YTNEWT-NAHT-REGNOL-EMAN-NIAMOD-A 1\n"
      "eve@a-domain-name-longer-than-twenty.exampld DLPMAXE.YTNEWT-NAHT-REGNOL-EMAN-NIAMOD-A 2\n"
      "fay@x[y Y[X 3\n"
      "gus@x{y Y{X 4\n"
      "hal@\xc1.example ELPMAXE.\xc1 5\n"
      "ida@\xe1.example ELPMAXE.\xe1 6\n"
      "jo@LOCAL.example ELPMAXE.LACOL 7\n"
      "kim@local.example ELPMAXE.LACOL 7\n"
      "lee@local.example ELPMAXE.LACOL 7\n"
      "oli@q.example,r ELPMAXE.Q 8\n"
      "pam@Q.EXAMPLE:s ELPMAXE.Q 8\n"
      "quin@q.example ELPMAXE.Q 8\n"
      "Max@  9\n"
      "ned@  9\n",
      got);
  EXPECT_TRUE(author_is_subscriber);
  EXPECT_EQ(10u, recipients.keys.count);
}

// Bare addresses are taken in one pass over their bytes, sixteen at a time;
// every other line goes through the canonicalizer. Wherever the at sign,
// the line's end or a byte that needs the canonicalizer falls against
// those rounds, the entry must be what the canonicalizer makes of the line.
TEST(load_recipients, bare_and_written_lines_agree_with_the_canonicalizer) {
  std::string list;
  std::vector<std::string> want;
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; at += at + 7 > length && at < length ? length - at : 7) {
      for (const char* odd : {"", " ", "\x01", "(c)", "\\", "#"}) {
        std::string line(length, 'a');
        if (at < length) line[at] = '@';  // at == length: none, the local domain is added
        if (at + 1 < length) line[length - 1] = 'd';  // a domain, where there is room
        std::size_t odd_at = (length * 5 + at) % (length + 1);
        if (*odd == '#') odd_at = 0;
        line.insert(odd_at, odd);
        list += line + "\n";
        if (line[0] == '#') continue;  // a comment
        std::string address = prefrobnicate(line.c_str());
        if (address.find('@') == std::string::npos) address += "@local.example";
        if (address[0] == '@' && address.find('@', 1) == std::string::npos) continue;
        want.push_back(address);
      }
    }
  }
  // A line without an at sign, the next line's at sign in the same round.
  for (std::size_t length = 1; length <= 20; ++length) {
    list += std::string(length, 'k') + "\nb@x\n";
    want.push_back(std::string(length, 'k') + "@local.example");
    want.push_back("b@x");
  }
  char path[] = "/tmp/skerla-list-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(list.size()), write(fd, list.data(), list.size()));
  close(fd);
  static recipient_table earlier;  // kept, not freed: the table is never freed
  earlier = recipients;
  recipients = recipient_table{};
  settings.recipient_list_file = path;
  settings.local_domain = "local.example";
  settings.verbose = 0;
  author_address = nullptr;
  load_recipients();
  unlink(path);

  ASSERT_EQ(want.size(), static_cast<std::size_t>(recipients.count));
  std::string written(recipients.longest_address + 1, '\0');
  recipient r = first_recipient();
  for (std::size_t i = 0; i < want.size(); ++i, r = next_recipient(r)) {
    std::size_t length = write_address(r, written.data());
    EXPECT_EQ(want[i], written.substr(0, length)) << "entry " << i;
  }
}

// Lines longer than the reader holds at once are read on in pieces; each
// must still give what the canonicalizer makes of it whole: a comment, a
// line that begins with NUL, blanks before a comment or an address, a long
// comment before an address, a refused address (its report quoting only
// its start), and a last line without LF. Short lines around them stay
// as they are.
TEST(load_recipients, lines_of_any_length_are_one_line_each) {
  const std::string big(300000, 'c');
  const std::string blanks(300000, ' ');
  std::string escaped_parentheses;  // pairs that may straddle two reads
  for (int i = 0; i < 150000; ++i) escaped_parentheses += "\\)";
  const std::string lines[] = {
      "#" + big,
      std::string(1, '\0') + big + "@x",
      blanks + "#" + big + "@x",
      blanks + "padded@one.example",
      "(" + big + ") commented@two.example",
      big + "@refused.example",
      "(" + escaped_parentheses + ") escaped@five.example",
      "after@three.example",
      blanks + "\t<routed@four.example> " + big,
      std::string(70000, 'x') + "(" + big,
      blanks + "last@" + big.substr(0, 900),
  };
  std::string list;
  std::vector<std::string> want;
  std::string want_err;
  for (const std::string& line : lines) {
    list += line + "\n";
    const char* text = line.c_str();
    if (text[std::strspn(text, " \t")] == '#' || line[0] == '\0') continue;
    testing::internal::CaptureStderr();
    std::string address = prefrobnicate(text);
    want_err += testing::internal::GetCapturedStderr();
    if (address.empty()) continue;
    if (address.find('@') == std::string::npos) address += "@local.example";
    want.push_back(address);
  }
  list.pop_back();  // the last line without its LF
  ASSERT_EQ("prefrobnicate: line too long \"" + big.substr(0, 100) + "...\"\n" +
                "prefrobnicate: line too long \"" + std::string(100, 'x') + "...\"\n",
            want_err);

  char path[] = "/tmp/skerla-list-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(list.size()), write(fd, list.data(), list.size()));
  close(fd);
  static recipient_table earlier;  // kept, not freed: the table is never freed
  earlier = recipients;
  recipients = recipient_table{};
  settings.recipient_list_file = path;
  settings.local_domain = "local.example";
  settings.verbose = 0;
  author_address = nullptr;
  testing::internal::CaptureStderr();
  load_recipients();
  std::string err = testing::internal::GetCapturedStderr();
  unlink(path);

  EXPECT_EQ(want_err, err);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(recipients.count));
  std::string written(recipients.longest_address + 1, '\0');
  recipient r = first_recipient();
  for (std::size_t i = 0; i < want.size(); ++i, r = next_recipient(r)) {
    std::size_t length = write_address(r, written.data());
    EXPECT_EQ(want[i], written.substr(0, length)) << "entry " << i;
  }
}

// Anything but a regular file is refused before a byte is read, with what
// it is, and with 66: a FIFO without a writer must not block the run, and a
// directory is a mistake that no retry mends. A link to a list is a list.
TEST(load_recipients_death, only_a_regular_file_is_a_list) {
  char dir[] = "/tmp/skerla-list-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string missing = std::string(dir) + "/missing";
  settings.local_domain = "local.example";
  author_address = nullptr;
  const struct {
    std::string path;
    const char* reason;
  } refused[] = {
      {dir, "Is a directory"},
      {fifo, "Is a FIFO"},
      {"/dev/zero", "Is a character device"},
      {missing, "No such file or directory"},
  };
  for (const auto& c : refused) {
    settings.recipient_list_file = c.path.c_str();
    EXPECT_EXIT(load_recipients(), testing::ExitedWithCode(66),
                "^skerla: can't open recipient list " + c.path + " \\(" + c.reason + "\\)\n$")
        << c.path;
  }

  const std::string list = std::string(dir) + "/list";
  const std::string link = std::string(dir) + "/link";
  std::FILE* f = std::fopen(list.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("linked@one.example\n", f);
  std::fclose(f);
  ASSERT_EQ(0, symlink(list.c_str(), link.c_str()));
  static recipient_table earlier;  // kept, not freed: the table is never freed
  earlier = recipients;
  recipients = recipient_table{};
  settings.recipient_list_file = link.c_str();
  load_recipients();
  EXPECT_EQ(1, recipients.count);
  for (const std::string& name : {fifo, list, link}) unlink(name.c_str());
  rmdir(dir);
}

}  // namespace
