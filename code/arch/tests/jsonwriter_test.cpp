/*
 * Drives JsonWriter through its directives, keys and typed values and compares text() with the
 * exact output, including line breaks and indentation. Documents are also read back with
 * JsonReader, or start as a parsed tree, so that both directions have to agree on escapes, number
 * forms and key order. A writer keeps its nesting and format between calls: whatever is opened has
 * to be closed before text() is taken, or a report is logged, and a format directive applies until
 * another one changes it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "logcapture.h"

using zv::JsonNode;
using zv::JsonReader;
using zv::JsonWriter;

namespace {

TEST(JsonWriter, PrettyOutputWithOneBlankIndent)
{
    LogCapture log;
    JsonWriter writer;
    writer << JsonWriter::StartObject;
    writer.Key("request");
    writer.String("getServerInfo");
    writer.Key("apiVersion");
    writer.Int(27);
    writer.Key("parameters");
    writer << JsonWriter::StartObject;
    writer.Key("ids");
    writer << JsonWriter::StartArray;
    // The largest unsigned 64-bit value has to come out digit for digit; passing through a double
    // would round it.
    writer.Uint64(std::numeric_limits<uint64_t>::max());
    writer.Int64(-2);
    writer << JsonWriter::EndArray;
    writer.Key("rate");
    writer.Double(0.1);
    writer.Key("on");
    writer.Bool(true);
    writer.Key("none");
    writer.Null();
    writer << JsonWriter::EndObject << JsonWriter::EndObject;
    EXPECT_EQ(writer.text(),
              "{\n"
              " \"request\": \"getServerInfo\",\n"
              " \"apiVersion\": 27,\n"
              " \"parameters\": {\n"
              "  \"ids\": [\n"
              "   18446744073709551615,\n"
              "   -2\n"
              "  ],\n"
              "  \"rate\": 0.1,\n"
              "  \"on\": true,\n"
              "  \"none\": null\n"
              " }\n"
              "}");
    // text() logs when something is still open, so an empty log confirms that all containers were
    // closed.
    EXPECT_TRUE(log.lines().empty());
}

TEST(JsonWriter, FormatDirectivesAndUnknownDirective)
{
    JsonWriter writer;
    writer << JsonWriter::StartObject;
    writer.Key("a");
    writer << JsonWriter::SingleLineArrays << JsonWriter::StartArray;
    writer.Int(1);
    writer.Int(2);
    writer << JsonWriter::EndArray << JsonWriter::DefaultFormat;
    writer.Key("b");
    // A value outside the enumeration writes null in its place, which keeps the document valid.
    // Array b is spread over lines again because DefaultFormat ended the single-line mode.
    writer << JsonWriter::StartArray << static_cast<JsonWriter::Directive>(99)
           << JsonWriter::EndArray << JsonWriter::EndObject;
    EXPECT_EQ(writer.text(), "{\n \"a\": [1, 2],\n \"b\": [\n  null\n ]\n}");
}

TEST(JsonWriter, StringsKeepTheirFullLengthAndEscapes)
{
    JsonWriter writer;
    writer << JsonWriter::StartArray;
    // Five characters: a, NUL, b, a quote and a backslash. The last four lines of the test need
    // them all back after escaping and parsing.
    writer.String(std::string("a\0b\"\\", 5));
    writer << JsonWriter::EndArray;
    const std::string text = writer.text();
    EXPECT_EQ(text, "[\n \"a\\u0000b\\\"\\\\\"\n]");

    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(text));
    EXPECT_EQ(reader.root()->at(0).asString(), std::string("a\0b\"\\", 5));
}

TEST(JsonWriter, CompactLayoutAndRawValues)
{
    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"z": [1, -1, 0.5, "a\"b", true, null, []], "a": {}})"));
    JsonWriter inner(JsonWriter::Layout::Compact);
    inner << JsonWriter::SingleLineArrays << *reader.root();
    const std::string compact = inner.text();
    // Keys come out in the order of the tree, so "a" precedes "z" although the source text had
    // them the other way round.
    EXPECT_EQ(compact, R"({"a":{},"z":[1,-1,0.5,"a\"b",true,null,[]]})");

    // Another writer's document goes in whole, in either layout, and reads back the same.
    for (const auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact}) {
        JsonWriter outer(layout);
        outer << JsonWriter::StartObject;
        outer.Key("before");
        outer.Int(1);
        outer.Key("return");
        // The raw text takes the place of one value after its key; the writer still has to supply
        // the commas around it.
        outer.RawValue(compact);
        outer.Key("after");
        outer << JsonWriter::StartArray;
        outer.RawValue("2");
        outer << JsonWriter::EndArray << JsonWriter::EndObject;
        const std::string text = outer.text();
        // Compares two truth values: the text must equal the one-line form in the Compact layout
        // and must differ from it in the Pretty one.
        EXPECT_EQ(layout == JsonWriter::Layout::Compact,
                  text == R"({"before":1,"return":)" + compact + R"(,"after":[2]})")
            << text;
        zv::JsonReader back;
        ASSERT_TRUE(back.parse(text)) << text;
        // Rewriting the parsed members compactly removes the difference in layout, so one expected
        // string serves both rounds.
        JsonWriter again(JsonWriter::Layout::Compact);
        again << JsonWriter::StartArray << *back.root()->find("return") << *back.root()->find("after")
              << JsonWriter::EndArray;
        EXPECT_EQ(again.text(), "[" + compact + ",[2]]");
    }
}

TEST(JsonWriter, UnbalancedStackIsReportedAndTextReturned)
{
    LogCapture log;
    JsonWriter writer;
    writer << JsonWriter::StartArray;
    writer.Int(1);
    EXPECT_EQ(writer.text(), "[\n 1");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.levels()[0], zv::Assertion);
    // Searching from the closing parenthesis leaves out the source position, which changes
    // whenever the writer is edited. The check after it looks at the start of the line: rfind with
    // position 0 can match only there.
    EXPECT_NE(log.lines()[0].find(
                  "): 0 == level_stack_.GetSize(). JSON document stack is not empty. Have you "
                  "forgotten an EndObject or EndArray directive?\n"),
              std::string::npos);
    EXPECT_EQ(log.lines()[0].rfind("ASSERTION FAILED (", 0), 0u);
}

TEST(JsonWriter, ClosingWhatWasNeverOpenedIsRefused)
{
    LogCapture log;
    JsonWriter writer;
    // Both directives are dropped with one log line apiece and write nothing, so the array that
    // follows is the whole document.
    writer << JsonWriter::EndObject << JsonWriter::EndArray;
    EXPECT_EQ(log.lines().size(), 2u);
    writer << JsonWriter::StartArray << JsonWriter::EndArray;
    EXPECT_EQ(writer.text(), "[]");
}

TEST(JsonWriter, ScalarsAndWholeNodes)
{
    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(
        R"({"z": [1, -1, 0.5, "s", true, null, []], "a": {}, "m": {"y": 1e300}})"));
    JsonWriter writer;
    writer << *reader.root();
    EXPECT_EQ(writer.text(),
              "{\n"
              " \"a\": {},\n"
              " \"m\": {\n"
              "  \"y\": 1e300\n"
              " },\n"
              " \"z\": [\n"
              "  1,\n"
              "  -1,\n"
              "  0.5,\n"
              "  \"s\",\n"
              "  true,\n"
              "  null,\n"
              "  []\n"
              " ]\n"
              "}");

    JsonWriter scalars;
    scalars << JsonWriter::SingleLineArrays << JsonWriter::StartArray;
    // Element 2 is 0.5. The object "a" and the undefined node are not scalars with a value, and
    // writeScalar puts null for both; streaming the undefined node adds no element, so three
    // remain.
    scalars.writeScalar(reader.root()->findPath("z")->at(2));
    scalars.writeScalar(*reader.root()->find("a"));
    scalars.writeScalar(JsonNode::undefinedNode);
    scalars << JsonNode::undefinedNode;  // nothing at all
    scalars << JsonWriter::EndArray;
    EXPECT_EQ(scalars.text(), "[0.5, null, null]");
}

// A writer that holds a secret writes the same document while it grows through
// many buffers; its wiping clear leaves it empty and ready for another, and the
// strings of a parsed or built tree are zeroed in place, keys kept.
TEST(JsonWriter, SecretsAreWrittenAlikeAndWipedOnRequest)
{
    JsonWriter plain;
    JsonWriter secret;
    // Called before the first write, so that the buffers the growing document goes through are
    // covered as well.
    secret.holdSecrets();
    for (JsonWriter* writer : {&plain, &secret}) {
        *writer << JsonWriter::StartObject;
        writer->Key("password");
        writer->String("s3cret-value");
        writer->Key("items");
        *writer << JsonWriter::StartArray;
        for (int i = 0; i < 5000; ++i)
            writer->String("item number " + std::to_string(i));
        *writer << JsonWriter::EndArray << JsonWriter::EndObject;
    }
    EXPECT_EQ(secret.text(), plain.text());
    secret.wipe();
    EXPECT_EQ(secret.text(), "");
    secret << JsonWriter::StartArray << JsonWriter::EndArray;
    EXPECT_EQ(secret.text(), "[]");

    JsonReader reader;
    // Set before parsing, while the reader holds no strings yet.
    reader.holdSecrets();
    ASSERT_TRUE(reader.parse(plain.text()));
    JsonNode* password = reader.root()->find("password");
    ASSERT_NE(password, nullptr);
    reader.root()->wipeStrings();
    // Wiping overwrites the 12 characters of "s3cret-value" and keeps the length, so the result is
    // 12 NULs and not an empty string. Likewise "item number 3" stays 13 long.
    EXPECT_EQ(std::string(password->asString()), std::string(12, '\0'));
    EXPECT_EQ(reader.root()->find("items")->at(3).asString().size(), 13u);
    EXPECT_NE(reader.root()->find("items"), nullptr) << "keys stay";
}

}  // namespace
