// Placeholder until the HTTP client lands.
#include "firmware_download.hpp"

namespace lumbra {

Result<std::string> download_firmware(const Url&) { return UpdateError("downloading is not implemented yet"); }

}  // namespace lumbra
