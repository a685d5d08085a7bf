// Feeds arbitrary text to the configuration reader: it must refuse or accept
// without trouble, and whatever it accepts must write out as a document that
// it reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/toml_config_loader.h"
#include "config/toml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarin::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = config_from_toml(text)) {
    if (auto written = config_to_toml(*config); written && !config_from_toml(*written)) __builtin_trap();
  } else {
    (void)config.error().full_text();
  }
  if (auto loader = TomlConfigLoader::from_str(text)) {
    if (!config_from_toml(loader->dump()) || !config_from_toml(loader->dump_redacted())) __builtin_trap();
  }
  return 0;
}
