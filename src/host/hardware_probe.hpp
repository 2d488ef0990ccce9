#pragma once
// What the machine offers the inference server: physical cores and video
// adapter memory, and the server defaults derived from them (pure functions).

#include <cstdint>
#include <optional>
#include <string>

namespace zentaro {

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual std::optional<unsigned> physical_cores() = 0;
  // The adapters' memory in bytes, one number per line; none when no source
  // of adapter information can be read at all.
  virtual std::optional<std::string> video_memory_report() = 0;
};

// Cores from hwloc; adapter memory from DRM sysfs (amdgpu's VRAM size) and
// nvidia-smi.
class LinuxHardwareProbe final : public HardwareProbe {
 public:
  std::optional<unsigned> physical_cores() override;
  std::optional<std::string> video_memory_report() override;
};

// Half the physical cores, at least 1; 2 when the count is unknown.
unsigned default_threads(std::optional<unsigned> physical_cores);

// 35 without a report; else 25 when the largest number in it exceeds 8e9
// bytes, otherwise 15. Lines that are not plain unsigned 64-bit decimals are
// skipped.
std::uint64_t default_gpu_layers(const std::optional<std::string>& report);

}  // namespace zentaro
