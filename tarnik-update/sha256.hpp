#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace th::update {

// A running SHA-256 over pieces fed one after the other.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    // 64 lower-case hexadecimal digits; ends the computation.
    std::string hex();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// The digest of a whole file; throws std::filesystem::filesystem_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace th::update
