// The files beside a pyramid's tiles: the Deep Zoom descriptor (NAME.dzi), the XYZ layout's
// tiles.json, and a page that shows the pyramid in a viewer (NAME.html): OpenSeadragon for Deep
// Zoom, Leaflet for XYZ, its script loaded from a URL.
#pragma once

#include <cstdint>
#include <string>

#include "tile/pyramid.h"

// The viewers' own distributions, where a page loads them from by default.
extern const char* const kOpenSeadragonScript;
extern const char* const kLeafletScript;

// The Deep Zoom descriptor of an image of width x height in tiles of the format's extension.
std::string deep_zoom_descriptor(const PyramidShape& shape, std::int64_t width, std::int64_t height,
                                 const std::string& format);

// The XYZ layout's description: the image's size, the tiles' size, format and path pattern,
// and the levels.
std::string xyz_description(std::int64_t width, std::int64_t height, int levels,
                            const std::string& format);

// The page that shows the pyramid named `base` (the pyramid's name without its folder, which
// the page lies beside) through the viewer's script at `script`.
std::string viewer_page(const PyramidShape& shape, const std::string& base, std::int64_t width,
                        std::int64_t height, int levels, const std::string& format,
                        const std::string& script);
