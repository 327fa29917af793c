// The JSON answer reader: values, members, elements and the documents it
// refuses.
#include "integrations/json_stream.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using integrations::JsonDoc;
using integrations::JsonValue;

// Throws when the text is refused, so a test with bad input fails with the parser's own message
// and never dereferences a result that holds no document.
JsonDoc Parsed(std::string_view text) {
  auto doc = JsonDoc::Parse(text);
  if (!doc) throw std::runtime_error(doc.error().What());
  return std::move(*doc);
}

TEST(JsonDoc, ReadsEveryKindAsTextAndNumber) {
  const JsonDoc doc = Parsed(
      R"({"s": "a\"b\u00e9\n", "i": -42, "u": 18446744073709551615, "f": 2.5, "whole": 90.0,
          "t": true, "n": null, "digits": "1234", "word": "12x", "list": [1, "x"],
          "obj": {"k": 1}})");
  struct Case {
    std::string key;
    JsonValue::Kind kind;
    std::string text;
    int64_t integer;
  };
  // 18446744073709551615 is 2^64 - 1 and does not fit int64_t: Int() gives -1, the same bits read
  // as signed, while Text() keeps the digits. 2.5 is cut to 2. A string counts as a number only
  // when all of it is one, so "12x" gives 0 and not 12.
  const std::vector<Case> cases = {
      {"s", JsonValue::Kind::String, "a\"b\xc3\xa9\n", 0},
      {"i", JsonValue::Kind::Int, "-42", -42},
      {"u", JsonValue::Kind::Unsigned, "18446744073709551615", -1},
      {"f", JsonValue::Kind::Float, "2.5", 2},
      {"whole", JsonValue::Kind::Float, "90", 90},
      {"t", JsonValue::Kind::Bool, "true", 0},
      {"n", JsonValue::Kind::Null, "", 0},
      {"digits", JsonValue::Kind::String, "1234", 1234},
      {"word", JsonValue::Kind::String, "12x", 0},
      {"list", JsonValue::Kind::Array, "", 0},
      {"obj", JsonValue::Kind::Object, "", 0},
      {"absent", JsonValue::Kind::Missing, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const JsonValue v = doc.Root()[c.key];
    EXPECT_EQ(v.GetKind(), c.kind);
    EXPECT_EQ(v.Text(), c.text);
    EXPECT_EQ(v.Int(), c.integer);
    EXPECT_EQ(v.Exists(), c.kind != JsonValue::Kind::Missing);
    // IsNull() cannot tell an absent member from a null one; Exists() can, since a member holding
    // null does exist.
    EXPECT_EQ(v.IsNull(), c.kind == JsonValue::Kind::Missing || c.kind == JsonValue::Kind::Null);
  }
}

TEST(JsonDoc, WalksNestedListsAndObjectsInOrder) {
  const JsonDoc doc = Parsed(R"({"items": [
      {"id": 1, "tags": ["a", "b"], "deep": {"x": [[1, 2], {"y": 3}]}, "after": "z"},
      [], {}, "plain",
      {"id": 2, "tags": [], "after": "w"}], "next": "page-2", "id": "first", "id": "second"})");
  const JsonValue items = doc.Root()["items"];
  ASSERT_TRUE(items.IsArray());
  EXPECT_EQ(items.Size(), 5u);

  // The list, the empty object and the string in the middle have no members, so each gives "//0":
  // empty id, empty after, no tags. The loop must not stop or fail on them.
  std::vector<std::string> seen;
  for (JsonValue item : items) {
    seen.push_back(item["id"].Text() + "/" + item["after"].Text() + "/" +
                   std::to_string(item["tags"].Texts().size()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1/z/2", "//0", "//0", "//0", "2/w/0"}));

  // A member after a nested value is found; the nested value is skipped whole.
  const JsonValue first = *items.begin();
  EXPECT_EQ(first["tags"].Texts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first["deep"]["x"].Size(), 2u);
  // The first element of "x" is the list [1, 2], and its first element is 1.
  EXPECT_EQ((*(*first["deep"]["x"].begin()).begin()).Int(), 1);

  std::vector<std::string> keys;
  for (JsonValue member : first) keys.emplace_back(member.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tags", "deep", "after"}));

  EXPECT_EQ(doc.Root()["next"].Str(), "page-2");
  EXPECT_EQ(doc.Root()["id"].Text(), "second") << "the last of a repeated member";
  // Asking a value that is not an object or list gives missing values.
  EXPECT_FALSE(doc.Root()["next"]["x"].Exists());
  // Equal iterators mean that a loop over a string value runs zero times.
  EXPECT_EQ(doc.Root()["next"].begin(), doc.Root()["next"].end());
  EXPECT_FALSE(JsonValue()["x"]["y"].Exists());
  EXPECT_TRUE(JsonValue().Empty());
}

TEST(JsonDoc, ValuesStayValidWhenTheDocumentMoves) {
  JsonDoc doc = Parsed(R"({"a": ["x"]})");
  // Taken before the move and read after it: the value must not point into the JsonDoc object
  // itself, whose content now belongs to `moved`.
  const JsonValue list = doc.Root()["a"];
  JsonDoc moved = std::move(doc);
  EXPECT_EQ(list.Texts(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(moved.Root()["a"].Size(), 1u);
}

TEST(JsonDoc, RefusesWhatIsNotOneJsonDocument) {
  for (const char* text : {"", "   ", "{\"a\": 1", "{\"a\": [1, 2}", "<html>error</html>",
                           "{\"a\": 1} trailing", "{'a': 1}", "[1,]", "\"unterminated"}) {
    auto doc = JsonDoc::Parse(text);
    // Stops the test here if a text was accepted, because error() may only be read on a failed
    // result.
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().What().starts_with("not a JSON document")) << doc.error().What();
  }
  // A lone number, string or null at the top level is a whole document as well.
  for (const char* text : {"1", "\"s\"", "null", "[]", "{}"})
    EXPECT_TRUE(JsonDoc::Parse(text)) << text;
}

}  // namespace
