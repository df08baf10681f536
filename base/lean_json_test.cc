/*
 * Runs the compact JSON tree and the ordinary JSON library side by side and compares what comes
 * out. A table of inputs goes through both parsers, a series of edits is made on both trees, and a
 * string that is not UTF-8 is written by both. The expected side is computed by the library at run
 * time, so what is pinned here is agreement between the two and not a fixed text.
 */
#include "base/lean_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The compact tree must read and write exactly what the JSON library does: the same values
// accepted, the same bytes written, the same error text for what is refused.
TEST(LeanJson, ReadsAndWritesWhatTheLibraryDoes) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the NUL case has to carry its zero byte:
    // `std::string("[1]\0", 4)` is four bytes long.
    std::string text;
  };
  // Accepted and refused inputs are mixed on purpose: the library's answer decides which branch of
  // the loop a case takes. The first case should come out as `{"a":3,"b":{"x":{},"y":[]}}`. Raw
  // strings pass their backslashes on to the parser, while the ordinary ones let the compiler
  // build the bytes.
  const std::vector<Case> cases = {
      {"keys sorted, last of a repeated key kept", R"({"b":1,"a":2,"b":{"y":[],"x":{}},"a":3})"},
      {"escaped key equal to a plain one", R"({"type":1,"t\u0079pe":2})"},
      {"escapes decoded and written again",
       R"(["\u00e9\/\"\\\b\f\n\r\t","\u0000\u001f\u007f","\ud83d\ude00","a\u4e2db"])"},
      {"UTF-8 kept as is", "[\"节点 中文 \xF0\x9F\x98\x80 \x7F\"]"},
      {"integers", "[0,-0,18446744073709551615,-9223372036854775808,42,-7]"},
      {"floats", "[1.0,1e2,-0.0,0.1,1E-7,2.5e+300,123456789012345678901234567890.0]"},
      {"float beyond range", "[1e400,-1e400]"},
      {"float below range", "[1e-400]"},
      {"literals and whitespace", " \t\r\n{ \"a\" : [ true , false , null ] }\n "},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"empty containers", R"({"a":{},"b":[],"c":""})"},
      {"scalar document", "\"text\""},
      {"empty text", ""},
      {"only space", "  "},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"member without value", R"({"a"})"},
      {"leading zero", "[01]"},
      {"bare minus", "[-]"},
      {"fraction without digits", "[1.]"},
      {"exponent without digits", "[1e+]"},
      {"bad literal", "[tru]"},
      {"second value", "{} {}"},
      {"unterminated string", "[\"abc"},
      {"raw control character", "[\"a\tb\"]"},
      {"unknown escape", R"(["\x41"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"lone low surrogate", R"(["\udc00"])"},
      {"high surrogate alone", R"(["\ud800x"])"},
      {"high surrogate then non-low", R"(["\ud800\u0041"])"},
      {"overlong UTF-8", "[\"\xC0\x80\"]"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]"},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"cut UTF-8", "[\"\xE4\xB8\"]"},
      {"half a byte order mark", "\xEF\xBB{}"},
      {"NUL", std::string("[1]\0", 4)},
      {"integer beyond 64 bits", "[18446744073709551616]"},
      {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')},
      {"deepest", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = parse_json(c.text);
    auto lean = LeanDoc::parse(c.text);
    // Fatal, because the lines below dereference both results on the strength of this agreement.
    ASSERT_EQ(lean.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(lean.error().message, expected.error().message);
      EXPECT_EQ(lean.error().kind, expected.error().kind);
      continue;
    }
    EXPECT_EQ(*lean->dump_compact(), *dump_compact(*expected));
    EXPECT_EQ(to_json(lean->root()), *expected);
  }
}

// Changes made through the document give what the same changes give on the library's value.
TEST(LeanJson, ChangesMatchTheLibrary) {
  const std::string text = R"({"m":{"k":"v"},"list":[1,"two"],"z":null})";
  auto lean = LeanDoc::parse(text);
  ASSERT_TRUE(lean);
  json expected = *parse_json(text);
  // This reference is kept through all the edits, while children are looked up again by key for
  // each one, so no pointer into a container is carried across a change to it.
  LeanValue& root = lean->root();

  lean->set(root, "a", json{{"nested", json::array({"x", 1.5})}});
  expected["a"] = json{{"nested", json::array({"x", 1.5})}};
  lean->set(root, "m", "replaced");
  expected["m"] = "replaced";
  lean->erase(root, "z");
  expected.erase("z");
  // Erasing a key that is not there must change nothing, so the library's side has no matching
  // step.
  lean->erase(root, "absent");
  lean->push_back(*root.find("list"), json{{"k", "中"}});
  expected["list"].push_back(json{{"k", "中"}});
  lean->push_front(*root.find("list"), -3);
  expected["list"].insert(expected["list"].begin(), -3);
  lean->assign(*root.find("list")->begin(), json::array());
  expected["list"][0] = json::array();
  // Not containers: nothing happens.
  EXPECT_EQ(lean->set(*root.find("m"), "x", 1), nullptr);
  lean->push_back(*root.find("m"), 1);

  // By now both sides should read
  // `{"a":{"nested":["x",1.5]},"list":[[],1,"two",{"k":"中"}],"m":"replaced"}`: the -3 put in front
  // was overwritten by the empty array.
  EXPECT_EQ(*lean->dump_compact(), *dump_compact(expected));
  EXPECT_EQ(to_json(root), expected);
  EXPECT_EQ(root.find("m")->text(), "replaced");
  EXPECT_TRUE(root.contains("a"));
  EXPECT_FALSE(root.contains("z"));
}

TEST(LeanJson, WritingTextThatIsNotUtf8FailsAsTheLibraryDoes) {
  auto lean = LeanDoc::parse("{}");
  ASSERT_TRUE(lean);
  // The byte FF cannot occur in UTF-8. Setting the value reports nothing; the error is expected
  // from the writing step.
  lean->set(lean->root(), "bad", std::string("ok\xff"));
  auto written = lean->dump_compact();
  auto expected = dump_compact(json{{"bad", std::string("ok\xff")}});
  ASSERT_FALSE(written);
  ASSERT_FALSE(expected);
  EXPECT_EQ(written.error().message, expected.error().message);
}

}  // namespace
}  // namespace base
