#include "engine/code_sessions/stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/code_sessions/code_sessions.h"
#include "engine/common/json.h"
#include "sandbox.h"
#include "session_printing.h"

namespace stdfs = std::filesystem;
namespace cs = engine::code_sessions;
namespace json = engine::json;
using cs::Replacement;
using support::Sandbox;

namespace {

const std::string k_id = "0b6f4c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";

// The whole text rewritten at once, one place after another: at each, the first replacement
// listed that applies there.
std::string rewritten_whole(std::string_view text, const std::vector<Replacement>& replacements) {
  auto continues_name = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_' || c == '.';
  };
  auto is_word = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && std::isalnum(byte);
  };
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const Replacement* applies = nullptr;
    for (const Replacement& r : replacements) {
      if (r.from.empty() || text.substr(at, r.from.size()) != r.from) continue;
      const size_t end = at + r.from.size();
      const bool followed = end < text.size();
      if (r.bound == cs::Bound::FolderName && followed && continues_name(text[end])) continue;
      if (r.bound == cs::Bound::Token && ((at > 0 && is_word(text[at - 1])) || (followed && is_word(text[end])))) continue;
      applies = &r;
      break;
    }
    if (applies) {
      out += applies->to;
      at += applies->from.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The text handed to a rewrite in pieces of the given sizes, each window holding what the last
// left undecided and the next piece; the last size repeats.
std::string rewritten_in_pieces(std::string_view text, const std::vector<Replacement>& replacements,
                                const std::vector<size_t>& sizes) {
  cs::Rewrite rewrite(replacements);
  std::string out, window;
  const cs::Rewrite::Sink sink = [&](std::string_view piece) { out += piece; };
  for (size_t at = 0, i = 0; at < text.size(); ++i) {
    const size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], text.size() - at);
    window += text.substr(at, size);
    at += size;
    window.erase(0, rewrite.run(window.data(), window.size(), false, sink));
    EXPECT_LE(window.size(), rewrite.held_back());
  }
  rewrite.run(window.data(), window.size(), true, sink);
  return out;
}

TEST(Rewrite, TextInPiecesComesOutAsTheWholeTextRewrittenAtOnce) {
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Few letters, so that patterns overlap themselves and one another.
  const std::string letters = "ab/-\"\\\n\xc3";
  auto random_text = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += letters[below(letters.size())];
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<Replacement> replacements;
    const bool same_lengths = below(2);
    for (size_t n = 1 + below(3); n-- > 0;) {
      std::string from = random_text(1 + below(5));
      replacements.push_back({from, random_text(same_lengths ? from.size() : below(7)), static_cast<cs::Bound>(below(3))});
    }
    const std::string text = random_text(below(200));
    std::vector<size_t> sizes;
    for (size_t n = 1 + below(6); n-- > 0;) sizes.push_back(1 + below(below(2) ? 8 : 64));
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(rewritten_in_pieces(text, replacements, sizes), rewritten_whole(text, replacements));
  }
}

TEST(Rewrite, OverlapsAndFolderNamesAtEverySplit) {
  struct Case {
    const char* label;
    std::vector<Replacement> replacements;
    std::string text, expected;
  };
  const Case cases[] = {
      {"a pattern overlapping itself", {{"aa", "X"}}, "aaaaa", "XXa"},
      {"a pattern overlapping itself further", {{"aba", "X"}}, "ababab", "Xbab"},
      {"one beginning where another ends", {{"ab", "1"}, {"bc", "2"}}, "abcabbc", "1c12"},
      {"the first listed where two start together", {{"a", "1"}, {"ab", "2"}}, "ab", "1b"},
      {"the longer listed first", {{"ab", "2"}, {"a", "1"}}, "aba", "21"},
      {"no replacement replaced again", {{"ab", "a"}}, "aabb", "aab"},
      {"a folder, not a longer name, to the end of the text",
       {{"/acct/work", "/acct/play-more", cs::Bound::FolderName}},
       "/acct/work-2/x /acct/work/x /acct/worké /acct/work",
       "/acct/work-2/x /acct/play-more/x /acct/worké /acct/play-more"},
      {"an id as a word of its own, not inside a longer one",
       {{"a39978e", "a5c01d2", cs::Bound::Token}},
       "a39978e \"agentId\":\"a39978e\" agent-a39978e.jsonl 3fa39978e a39978e2 é_a39978e",
       "a5c01d2 \"agentId\":\"a5c01d2\" agent-a5c01d2.jsonl 3fa39978e a39978e2 é_a5c01d2"},
      {"a word judged by the text as it was, before a rewrite in place",
       {{"x-", "x9", cs::Bound::Anywhere}, {"ab", "cd", cs::Bound::Token}, {"9", "z", cs::Bound::Anywhere}},
       "x-ab 9ab x-abx",
       "x9cd zab x9abx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(rewritten_whole(c.text, c.replacements), c.expected);
    for (size_t first = 1; first <= c.text.size(); ++first)
      EXPECT_EQ(rewritten_in_pieces(c.text, c.replacements, {first, 1}), c.expected) << first;
  }
}

// The sizes a fork reads and holds by, for one test.
class ForkSizes {
 public:
  ForkSizes(size_t read, size_t line)
      : m_read(cs::FORK_READ_BYTES.exchange(read)), m_line(cs::FORK_LINE_BYTES.exchange(line)) {}
  ~ForkSizes() {
    cs::FORK_READ_BYTES = m_read;
    cs::FORK_LINE_BYTES = m_line;
  }

 private:
  size_t m_read, m_line;
};

// A path as the CLI tool writes it in a JSON string.
std::string in_json(const stdfs::path& path) {
  std::string text = json::compact(json::Json(path.string()));
  return text.substr(1, text.size() - 2);
}

std::string user_line(const std::string& prompt) {
  return R"({"type":"user","message":{"content":")" + prompt + "\"}}\n";
}

class StreamedFork : public support::SandboxTest {
 protected:
  stdfs::path account(const std::string& name) { return sandbox.root() / "accounts" / name; }
  stdfs::path put(const stdfs::path& config_dir, const std::string& text) {
    stdfs::path path = config_dir / "projects" / "p" / (k_id + ".jsonl");
    Sandbox::write(path, text);
    return path;
  }
  std::string copied(const stdfs::path& config_dir, const std::string& id) {
    return Sandbox::read(config_dir / "projects" / "p" / (id + ".jsonl"));
  }
};

// Every offset of the session's id and of the account's folder, plain and escaped as JSON escapes
// it, falls on the end of a read once; the lines are held whole until they end, or are too long
// for that and pass through as they come.
TEST_F(StreamedFork, PatternsCutByTheEndOfAReadAtEveryOffset) {
  struct Case {
    const char* label;
    std::string source, target;  // account folders' names
    bool id;                     // the id split, or else the folder
    size_t longest_line;
  };
  const Case cases[] = {
      {"the id, lines held", "a", "b", true, 1 << 20},
      {"the id, lines too long to hold", "a", "b", true, 8},
      {"the folder, lines held", "work", "personal", false, 1 << 20},
      {"the folder, lines too long to hold", "work", "personal", false, 8},
      {"the escaped folder, lines held", "a \"quoted\" \\ name", "plain", false, 1 << 20},
      {"the escaped folder, lines too long to hold", "a \"quoted\" \\ name", "plain", false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path source = account(std::string(c.label) + c.source), target = account(std::string(c.label) + c.target);
    const std::string pattern = c.id ? k_id : in_json(source);
    // A read ends inside the pattern after each of its bytes but the last.
    const size_t read = pattern.size() + 5;
    std::string text = user_line("Split");
    for (size_t k = 1; k < pattern.size(); ++k) {
      text += R"({"at":")";
      while ((text.size() + k) % read != 0) text += 'x';
      text += pattern + "/tool-results/r.txt\"}\n";
    }
    put(source, text);
    ForkSizes sizes(read, c.longest_line);
    auto got = cs::fork(source, target, k_id);
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::string replacement = c.id ? *got : in_json(target);
    std::string expected = text;
    for (size_t at = 0; (at = expected.find(pattern, at)) != std::string::npos; at += replacement.size())
      expected.replace(at, pattern.size(), replacement);
    EXPECT_EQ(copied(target, *got), expected);
  }
}

// Transcripts of random lines, some of them longer than a fork holds, and random last lines,
// forked with random read sizes: the copy is the transcript's whole lines, and a last line that is
// already a whole JSON object short enough to look at, rewritten as one text.
TEST_F(StreamedFork, RandomTranscriptsInRandomReadsComeOutAsOneRewrite) {
  std::mt19937 rng(7);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const stdfs::path source = account("work");
  const std::string folder = in_json(source);
  const std::vector<std::string> pieces = {k_id, folder, folder + "-2", "\"x\":\"y\"", "é", "\r", " ", "aaaa"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::string text = user_line("Random");
    for (size_t lines = below(12); lines-- > 0;) {
      std::string line = "{\"t\":\"";
      for (size_t n = below(below(4) ? 8 : 60); n-- > 0;) line += pieces[below(pieces.size())];
      text += line + "\"}\n";
    }
    const std::string last[] = {"", R"({"type":"custom-title","customTitle":"Late"})", "{\"t\":\"" + k_id,
                                R"({"t":")" + std::string(below(80), 'z') + "\"}"};
    const std::string& tail = last[below(std::size(last))];
    text += tail;
    const size_t longest_line = below(3) ? below(100) : 1 << 20;
    ForkSizes sizes(1 + below(below(2) ? 8 : 200), longest_line);
    put(source, text);
    const stdfs::path target = account("target " + std::to_string(round));
    auto got = cs::fork(source, target, k_id);
    ASSERT_TRUE(got.has_value()) << got.error();

    std::string kept = text.substr(0, text.size() - tail.size());
    const auto parsed = json::parse(tail);
    const bool whole_tail = parsed && parsed->is_object() && tail.size() <= longest_line;
    if (whole_tail) kept += tail;
    std::string expected = rewritten_whole(kept, {{k_id, *got}, {folder, in_json(target), cs::Bound::FolderName}});
    if (whole_tail) expected += "\n";
    EXPECT_EQ(copied(target, *got), expected);
  }
}

// A line too long to hold is copied all the same, and a copy's summary is the one a listing gives
// the new transcript, however the lines fall across reads: where such a line could have given a
// title, prompt or working directory, the copy is read back as a listing reads it.
TEST_F(StreamedFork, LinesTooLongToHoldAreSummarizedAsAListingReadsThem) {
  const std::string filler(150, 'f');
  const std::string euros = "€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€";
  const std::string custom = R"({"type":"custom-title","customTitle":"Named"})" "\n";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> title;  // none: refused
    std::string cwd;
  };
  const Case cases[] = {
      {"the prompt on a long line", R"({"type":"user","cwd":"/w/)" + k_id + R"(","message":{"content":"Long )" + filler + "\"}}\n",
       ("Long " + filler).substr(0, 80) + "…", "/w/@NEW@"},
      {"a long line without anything a summary takes", user_line("Short") + R"({"type":"assistant","m":")" + filler + "\"}\n" + custom,
       "Named", ""},
      {"characters cut by reads on a long line", user_line("Short") + R"({"type":"assistant","m":")" + euros + "\"}\n" + custom,
       "Named", ""},
      {"a long line that is no UTF-8 ends the reading",
       user_line("Before") + R"({"type":"assistant","m":")" + filler + "\xff\"}\n" + custom, "Before", ""},
      {"a character unfinished at the end of a long line ends the reading",
       user_line("Before") + R"({"type":"assistant","m":")" + filler + "\"}\xe2\x82\n" + custom, "Before", ""},
      {"a title on a long line", user_line("Short") + R"({"type":"ai-title","aiTitle":"Generated )" + filler + "\"}\n",
       "Generated " + filler.substr(0, 70) + "…", ""},
      {"no title source, one long line", R"({"type":"user","message":{"content":"<command-name>)" + filler + "\"}}\n",
       std::nullopt, ""},
  };
  for (size_t read : {size_t{7}, size_t{64}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << ", reads of " << read);
      const stdfs::path source = account("a"), target = account(std::string(c.label) + std::to_string(read));
      put(source, c.text);
      ForkSizes sizes(read, 64);
      auto got = cs::copy(source, target, k_id);
      if (!c.title) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "That session has no prompt or title yet, so it was not copied.");
        EXPECT_FALSE(stdfs::exists(target));
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->title, *c.title);
      std::string cwd = c.cwd;
      if (size_t at = cwd.find("@NEW@"); at != std::string::npos) cwd.replace(at, 5, got->id);
      EXPECT_EQ(got->cwd, cwd);
      EXPECT_EQ(cs::list(target), std::vector<cs::SessionSummary>{*got});
      EXPECT_EQ(copied(target, got->id), rewritten_whole(c.text, {{k_id, got->id}}));
    }
  }
}

}  // namespace
