// Shared texts stand in for std::string in records; they must read, compare and order exactly as
// the strings they replaced, in both their inline and their counted form.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/shared_text.h"

namespace base {
namespace {

TEST(SharedText, ReadsAndComparesAsTheStringAtEveryLength) {
  // Around the inline limit: the last inline length, the first counted one, and the empty text.
  const std::vector<std::string> cases = {
      "", "a", "uk", "audio", "abcdef", "abcdefg", "morning-and-evening", std::string(64, 'f'), std::string("a\0b", 3)};
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    SharedText t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(std::string(t.c_str(), t.size() + 1), s + '\0');  // NUL-terminated
    EXPECT_TRUE(t == s && s == t && t == std::string_view(s) && t == SharedText(s));
    EXPECT_FALSE(t != s);
    SharedText copy = t;
    SharedText moved = std::move(copy);
    EXPECT_EQ(moved, t);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(t.str(), s);
  }
}

TEST(SharedText, OrdersAndHashesAsTheString) {
  std::vector<std::string> words = {"b", "abcdefg", "abcdef", "", "zz", std::string(40, 'c'), "a"};
  std::map<SharedText, int> byText;
  std::map<std::string, int> byString;
  for (size_t i = 0; i < words.size(); ++i) {
    byText[SharedText(words[i])] = int(i);
    byString[words[i]] = int(i);
  }
  std::vector<std::string> a, b;
  for (auto& [k, v] : byText) a.push_back(k.str());
  for (auto& [k, v] : byString) b.push_back(k);
  EXPECT_EQ(a, b);
  for (const auto& w : words) EXPECT_EQ(std::hash<SharedText>()(SharedText(w)), std::hash<std::string_view>()(w));
  EXPECT_LT(SharedText("abc"), std::string("abd"));
  EXPECT_GT(std::string("b"), SharedText("abcdefgh"));
}

TEST(TextPool, OneTextPerValueWhileCurrent) {
  const std::string id(64, 'e');
  SharedText first, second, outside;
  {
    TextPool pool;
    TextPool::Scope scope(pool);
    first = TextPool::Make(id);
    second = TextPool::Make(std::string(id));
    // Grown past its first table with the early texts still found.
    for (int i = 0; i < 5000; ++i) (void)TextPool::Make("value number " + std::to_string(i));
    EXPECT_EQ(TextPool::Make(id).data(), first.data());
    EXPECT_EQ(TextPool::Make("value number 7").data(), TextPool::Make("value number 7").data());
  }
  outside = TextPool::Make(id);
  EXPECT_EQ(first.data(), second.data());
  EXPECT_NE(outside.data(), first.data());  // no pool once the scope ended
  EXPECT_EQ(outside, first);
}

// Copies of one counted text are taken and dropped on several threads at once (run under TSan).
TEST(SharedText, CopiesOnManyThreads) {
  SharedText shared(std::string(100, 'x'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      std::vector<SharedText> mine;
      for (int i = 0; i < 10000; ++i) mine.push_back(shared);
      mine.clear();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.view(), std::string(100, 'x'));
}

}  // namespace
}  // namespace base
