// The program's places configured for one scope (none: the unconfigured
// ones), and what was configured before given back at its end.
#pragma once

#include <optional>
#include <utility>

#include "tools/program_places.h"

namespace fw::testing {

class ScopedPlaces {
 public:
  explicit ScopedPlaces(std::optional<ProgramPlacesSettings> settings)
      : old_(configured_program_places()) {
    if (settings) {
      configure_program_places(std::move(*settings));
    } else {
      clear_program_places();
    }
  }
  ~ScopedPlaces() {
    if (old_) {
      configure_program_places(std::move(*old_));
    } else {
      clear_program_places();
    }
  }
  ScopedPlaces(const ScopedPlaces&) = delete;
  ScopedPlaces& operator=(const ScopedPlaces&) = delete;

 private:
  std::optional<ProgramPlacesSettings> old_;
};

}  // namespace fw::testing
