#include "guard/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "guard/digest.h"
#include "platform/fd/file.h"
#include "platform/fd/regular.h"
#include "platform/text/text.h"

namespace integrity {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// A folder still to be listed: where it is, and the relative path of its entries' parent.
struct Pending {
  fs::path path;
  std::string rel;
  bool exact;  // rel holds the folder's names as they are (none decoded with replacements)
};

bool ends_with_executable_extension(std::string_view s) {
  static constexpr std::array<std::string_view, 16> kExtensions = {
      "so",  "sh",  "exe", "dll", "bat",  "cmd",   "ps1",    "com",
      "scr", "msi", "sys", "app", "node", "dylib", "bundle", "framework",
  };
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = s.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

}  // namespace

std::expected<void, std::error_code> walk_unsorted(const fs::path& root, const WalkVisitor& visit,
                                                   const WalkSkip& skip) {
  std::vector<Pending> stack;
  stack.push_back({root, std::string(), true});
  bool at_root = true;
  std::string rel;

  while (!stack.empty()) {
    const Pending folder = std::move(stack.back());
    stack.pop_back();

    // The root may be a link to the tree; every folder below it was seen by lstat as a real
    // folder, and O_NOFOLLOW keeps a link swapped in since then from being followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root ? 0 : O_NOFOLLOW);
    at_root = false;
    const int fd = open(folder.path.c_str(), flags);
    if (fd < 0) return last_error();
    DirHandle dir(fdopendir(fd));
    if (!dir) {
      const int error = errno;
      close(fd);
      return std::unexpected(std::error_code(error, std::system_category()));
    }

    // The entries' relative paths share the folder's prefix; only the name changes.
    rel = folder.rel;
    if (!rel.empty()) rel += '/';
    const size_t prefix = rel.size();
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return last_error();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;

      rel.resize(prefix);
      const bool exact = folder.exact && text::is_valid_utf8(name);
      if (exact) {
        rel += name;
      } else {
        rel += text::from_utf8_lossy(name);
      }

      // The listing tells most entries' type; one known not to be a folder, whose relative path
      // reaches it, may be passed over without looking at it.
      if (skip && exact && entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && skip(rel)) continue;

      // Relative to the open folder: the kernel resolves one name instead of the whole path.
      struct stat meta;
      if (fstatat(fd, entry->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) return last_error();

      if (S_ISDIR(meta.st_mode)) {
        // On this system a path holds the raw bytes, so the undecoded name always reaches it.
        stack.push_back({folder.path / fs::path(std::string(name)), rel, exact});
      } else {
        visit(rel, folder.path, name, meta);
      }
    }
  }
  return {};
}

std::expected<std::vector<TreeItem>, std::error_code> walk(const fs::path& root) {
  std::vector<TreeItem> items;
  auto walked = walk_unsorted(root, [&](std::string_view rel, const fs::path& folder, std::string_view name,
                                        const struct stat& meta) {
    items.push_back({std::string(rel), folder / fs::path(std::string(name)), meta, S_ISLNK(meta.st_mode)});
  });
  if (!walked) return std::unexpected(walked.error());

  // std::string compares as unsigned bytes, which is the UTF-8 byte order.
  std::stable_sort(items.begin(), items.end(),
                   [](const TreeItem& a, const TreeItem& b) { return a.rel < b.rel; });
  return items;
}

fs::path join_rel(const fs::path& root, std::string_view rel) {
  fs::path out = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    out /= fs::path(std::string(rel.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_executable_like(std::string_view rel, const struct stat& meta) {
  if ((meta.st_mode & 0111) != 0) return true;

  std::string s(rel);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The inside of an application bundle. A bundle's Contents folder at the very top of the tree
  // has no "/" ahead of it and does not match.
  static constexpr std::array<std::string_view, 4> kBundleFragments = {
      "/contents/macos/", "/contents/frameworks/", "/contents/plugins/", "/contents/library/"};
  for (std::string_view fragment : kBundleFragments) {
    if (s.find(fragment) != std::string::npos) return true;
  }
  // The text after the last "." of the whole path, not only of the final name: "dir.app/readme"
  // gives "app/readme", which is no extension.
  return ends_with_executable_extension(s);
}

std::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  return sha256_file_at(AT_FDCWD, path.c_str());
}

std::expected<std::string, std::error_code> sha256_file_at(int folder, const char* path) {
  FileHasher hasher;
  auto digest = hasher.sha256_at(folder, path);
  if (!digest) return std::unexpected(digest.error());
  return hex(*digest);
}

std::expected<std::string, std::error_code> sha256_open_file(int fd) {
  FileHasher hasher;
  auto digest = hasher.sha256_of(fd);
  if (!digest) return std::unexpected(digest.error());
  return hex(*digest);
}

struct FileHasher::State {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  std::unique_ptr<uint8_t[]> buffer;

  ~State() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

FileHasher::FileHasher() = default;
FileHasher::~FileHasher() = default;

std::expected<Digest, std::error_code> FileHasher::sha256_at(int folder, const char* path) {
  auto opened = fd::open_regular_at(folder, path);
  if (!opened) return std::unexpected(opened.error());
  const fd::File file = std::move(*opened);
  return sha256_of(file.fd());
}

std::expected<Digest, std::error_code> FileHasher::sha256_of(int fd) {
  constexpr size_t kBufferSize = 65536;

  // The digest's implementation is looked up once and the context reused: looking it up for
  // every file costs more than hashing a small one.
  if (!state_) state_ = std::make_unique<State>();
  if (!state_->md) state_->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!state_->ctx) state_->ctx = EVP_MD_CTX_new();
  if (!state_->md || !state_->ctx || EVP_DigestInit_ex2(state_->ctx, state_->md, nullptr) != 1) {
    ERR_clear_error();
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  if (!state_->buffer) state_->buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  uint8_t* const buffer = state_->buffer.get();
  for (;;) {
    const ssize_t n = read(fd, buffer, kBufferSize);
    if (n < 0) {
      // Only a call interrupted before it read anything is repeated; any other failure ends
      // the hash with its error.
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    EVP_DigestUpdate(state_->ctx, buffer, static_cast<size_t>(n));
  }

  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    ERR_clear_error();
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return digest;
}

}  // namespace integrity
