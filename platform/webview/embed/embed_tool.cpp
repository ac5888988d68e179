// Build tool: compresses every file of a folder with brotli and writes a C++ source that carries
// them in the executable and defines a function returning them as webview::Assets.
//
//   norva_embed_tool <folder> <out.cpp> <blob folder> <function, e.g. launcher::ui_assets>
//
// The compressed files are written to the blob folder and pulled into the object file by the
// assembler (.incbin), which keeps large pictures out of the compiler.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_of(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},      {".htm", "text/html"},   {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".webp", "image/webp"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},        {".txt", "text/plain"},  {".map", "application/json"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Writes the file only when its content changes, so that unchanged blobs keep their time.
bool write_if_changed(const fs::path& p, const std::string& data) {
  std::string old;
  if (read_all(p, old) && old == data) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// A double-quoted string literal (C++ and assembler read the same escapes).
std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: norva_embed_tool <folder> <out.cpp> <blob folder> <function>\n";
    return 2;
  }
  fs::path root = argv[1];
  fs::path out_cpp = argv[2];
  fs::path blobs = fs::absolute(argv[3]);
  std::string function = argv[4];

  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::cerr << "norva_embed_tool: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(blobs);

  std::string ns;
  std::string name = function;
  if (size_t cut = function.rfind("::"); cut != std::string::npos) {
    ns = function.substr(0, cut);
    name = function.substr(cut + 2);
  }
  std::string prefix = "norva_embed_" + function;
  std::replace(prefix.begin(), prefix.end(), ':', '_');

  std::string asm_text;
  std::string decls;
  std::string entries;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data;
    if (!read_all(files[i], data)) {
      std::cerr << "norva_embed_tool: cannot read " << files[i] << "\n";
      return 1;
    }
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string packed(size == 0 ? 16 : size, '\0');
    size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "norva_embed_tool: cannot compress " << files[i] << "\n";
      return 1;
    }
    packed.resize(size);
    fs::path blob = blobs / (std::to_string(i) + ".br");
    if (!write_if_changed(blob, packed)) {
      std::cerr << "norva_embed_tool: cannot write " << blob << "\n";
      return 1;
    }
    std::string sym = prefix + "_" + std::to_string(i);
    for (std::string line : {".hidden " + sym, ".hidden " + sym + "_end", sym + ":",
                             ".incbin " + c_string(blob.string()), sym + "_end:"}) {
      asm_text += "    " + c_string(line + "\n") + "\n";
    }
    decls += "extern \"C\" __attribute__((visibility(\"hidden\"))) const char " + sym + "[];\n";
    decls += "extern \"C\" __attribute__((visibility(\"hidden\"))) const char " + sym + "_end[];\n";
    std::string key = fs::relative(files[i], root).generic_string();
    entries += "      {" + c_string(key) + ", {std::string_view(" + sym + ", static_cast<size_t>(" +
               sym + "_end - " + sym + ")), " + c_string(mime_of(files[i])) + "}},\n";
  }

  std::string cpp;
  cpp += "// Generated by norva_embed_tool from " + root.generic_string() + "; do not edit.\n";
  cpp += "#include \"platform/webview/asset.h\"\n\n";
  if (!files.empty()) {
    cpp += "__asm__(\n    " + c_string(".pushsection .rodata, \"a\", @progbits\n") + "\n";
    cpp += asm_text;
    cpp += "    " + c_string(".popsection\n") + ");\n\n";
  }
  cpp += decls + "\n";
  if (!ns.empty()) cpp += "namespace " + ns + " {\n\n";
  cpp += "const webview::Assets& " + name + "() {\n";
  cpp += "  static const webview::Assets assets = {\n" + entries + "  };\n";
  cpp += "  return assets;\n}\n";
  if (!ns.empty()) cpp += "\n}  // namespace " + ns + "\n";
  std::ofstream out(out_cpp, std::ios::trunc);
  out << cpp;
  if (!out) {
    std::cerr << "norva_embed_tool: cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}
