// The reference for vtl_json_process_bench: reads the JSON file named by its
// argument in one read, parses it with RapidJSON (full-precision numbers) and
// writes it back to standard output, as `vantorel-save format FILE` does with
// the save store's own reader and writer.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  std::string text;
  if (std::fseek(in, 0, SEEK_END) != 0) return 1;
  const long size = std::ftell(in);
  if (size < 0 || std::fseek(in, 0, SEEK_SET) != 0) return 1;
  text.resize(static_cast<std::size_t>(size));
  if (std::fread(text.data(), 1, text.size(), in) != text.size()) return 1;
  std::fclose(in);

  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
  if (doc.HasParseError()) return 1;
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteNanAndInfFlag>
      writer(out);
  if (!doc.Accept(writer)) return 1;
  return std::fwrite(out.GetString(), 1, out.GetSize(), stdout) == out.GetSize() ? 0 : 1;
}
