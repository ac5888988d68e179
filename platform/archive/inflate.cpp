#include "platform/archive/inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace archive_io {

uint32_t crc32(uint32_t crc, std::span<const char> bytes) {
  if (bytes.empty()) return crc;
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

namespace {

// Both engines count in 32 bits; larger buffers are handed over in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

// A fault found after some bytes were decoded: the call that finds it gives what it produced;
// later calls give the decoded bytes that did not reach the caller (an engine may hold some in
// a buffer of its own), then the fault's text, until the inflater is reset.
class Fault {
 public:
  bool found() const { return !text_.empty(); }

  std::expected<Inflater::Step, std::string> found_in(const Inflater::Step& step, std::string text,
                                                      std::string held = {}) {
    if (step.produced == 0 && held.empty()) return std::unexpected(std::move(text));
    text_ = std::move(text);
    held_ = std::move(held);
    at_ = 0;
    return step;
  }

  std::expected<Inflater::Step, std::string> next(std::span<char> out) {
    if (at_ == held_.size()) return std::unexpected(text_);
    Inflater::Step step;
    step.produced = std::min(out.size(), held_.size() - at_);
    std::memcpy(out.data(), held_.data() + at_, step.produced);
    at_ += step.produced;
    return step;
  }

  void clear() {
    text_.clear();
    held_.clear();
    at_ = 0;
  }

 private:
  std::string text_;
  std::string held_;
  size_t at_ = 0;
};

class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~ZlibInflater() override {
    if (ok_) inflateEnd(&stream_);
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  std::expected<Step, std::string> run(std::span<const char> in, std::span<char> out) override {
    if (!ok_) return std::unexpected(std::string("inflate could not be initialised"));
    if (fault_.found()) return fault_.next(out);
    Step step;
    if (finished_) {
      step.finished = true;
      return step;
    }
    in = in.first(std::min(in.size(), kMaxSlice));
    out = out.first(std::min(out.size(), kMaxSlice));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&stream_, Z_NO_FLUSH);
    step.consumed = in.size() - stream_.avail_in;
    step.produced = out.size() - stream_.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        finished_ = true;
        step.finished = true;
        return step;
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible with what was given: more input or room needed
        return step;
      case Z_MEM_ERROR:
        return std::unexpected(std::string("out of memory"));
      default:
        return fault_.found_in(step, std::string("invalid deflate data: ") +
                                       (stream_.msg ? stream_.msg : "corrupt stream"));
    }
  }

  void reset() override {
    if (ok_) inflateReset(&stream_);
    finished_ = false;
    fault_.clear();
  }

 private:
  z_stream stream_{};
  Fault fault_;
  bool ok_ = false;
  bool finished_ = false;
};

class IsalInflater final : public Inflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) { reset(); }

  std::expected<Step, std::string> run(std::span<const char> in, std::span<char> out) override {
    if (fault_.found()) return fault_.next(out);
    Step step;
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      step.finished = true;
      return step;
    }
    in = in.first(std::min(in.size(), kMaxSlice));
    out = out.first(std::min(out.size(), kMaxSlice));
    state_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    state_->avail_in = static_cast<uint32_t>(in.size());
    state_->next_out = reinterpret_cast<uint8_t*>(out.data());
    state_->avail_out = static_cast<uint32_t>(out.size());
    int rc = isal_inflate(state_.get());
    step.consumed = in.size() - state_->avail_in;
    step.produced = out.size() - state_->avail_out;
    if (rc < 0) {
      // Bytes decoded into igzip's own buffer before the fault and not copied out yet.
      std::string held;
      if (state_->tmp_out_valid > state_->tmp_out_processed)
        held.assign(reinterpret_cast<const char*>(state_->tmp_out_buffer) + state_->tmp_out_processed,
                    static_cast<size_t>(state_->tmp_out_valid - state_->tmp_out_processed));
      return fault_.found_in(step, std::string("invalid deflate data: ") + reason(rc), std::move(held));
    }
    step.finished = state_->block_state == ISAL_BLOCK_FINISH;
    return step;
  }

  std::string bytes_after_end() const override {
    std::string out;
    if (state_->block_state != ISAL_BLOCK_FINISH || state_->read_in_length <= 0) return out;
    // The bit buffer holds the padding bits of the stream's last byte, then whole bytes.
    const int bits = state_->read_in_length;
    uint64_t rest = state_->read_in >> (bits % 8);
    for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<char>(rest >> (8 * i) & 0xff));
    return out;
  }

  void reset() override {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
    fault_.clear();
  }

 private:
  static const char* reason(int rc) {
    switch (rc) {
      case ISAL_INVALID_BLOCK: return "invalid block";
      case ISAL_INVALID_SYMBOL: return "invalid code";
      case ISAL_INVALID_LOOKBACK: return "invalid distance";
      default: return "corrupt stream";
    }
  }

  std::unique_ptr<inflate_state> state_;
  Fault fault_;
};

}  // namespace

std::unique_ptr<Inflater> Inflater::create(InflateEngine engine) {
  if (engine == InflateEngine::zlib) return std::make_unique<ZlibInflater>();
  return std::make_unique<IsalInflater>();
}

}  // namespace archive_io
