/*
 * Builds, as strings, the descriptions of a tile pyramid and an HTML page that shows it, leaving
 * it to the caller to store them. The page has two forms, OpenSeadragon for the Deep Zoom layout
 * and Leaflet for any other, and both find their tiles by paths relative to the page that start
 * with `base`. Text put into the page is escaped by where it lands: quoted for markup,
 * script_string for the script.
 */
#include "tile/viewer_files.h"

const char* const kOpenSeadragonScript =
    "https://cdn.jsdelivr.net/npm/openseadragon@6.1/build/openseadragon/openseadragon.min.js";
const char* const kLeafletScript = "https://unpkg.com/leaflet@1.9.4/dist/leaflet.js";

namespace {

// The folder of a URL, with its slash: where a viewer's images and style sheet lie.
std::string url_folder(const std::string& url) {
  // "lib/leaflet.js" gives "lib/", and a bare "leaflet.js" gives an empty string, so what is
  // joined to it is looked for beside the page.
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
}

// Text in a double-quoted HTML attribute or JavaScript string, as it is: the characters that
// would end either escaped.
std::string quoted(const std::string& text) {
  // Works a character at a time, so the '&' of an entity just written is not escaped again. A
  // single quote passes unchanged, so an attribute that takes this text must use double quotes.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Text as a JavaScript string literal, inside a script element.
std::string script_string(const std::string& text) {
  // Backslash escapes and not entities, because a browser does not decode entities inside a script
  // element.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<') {
      out += "\\x3c";  // no "</script>" ends the element
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      // Two digits, as JavaScript's \x requires: a line feed, which would break the literal,
      // becomes \x0a.
      out += "\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// The size is that of the full image; the number of levels is not written, since a Deep Zoom
// viewer derives it from the size.
std::string deep_zoom_descriptor(const PyramidShape& shape, std::int64_t width, std::int64_t height,
                                 const std::string& format) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
         format + "\" Overlap=\"" + std::to_string(shape.overlap) + "\" TileSize=\"" +
         std::to_string(shape.tile_size) + "\">\n  <Size Width=\"" + std::to_string(width) +
         "\" Height=\"" + std::to_string(height) + "\"/>\n</Image>\n";
}

std::string xyz_description(std::int64_t width, std::int64_t height, int levels,
                            const std::string& format) {
  // Zooms count from 0, so 5 levels end at max_zoom 4, and `levels` has to be at least 1. The tile
  // size is fixed at 256 here and in the Leaflet page, and the two must stay equal.
  return "{\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
         ", \"tile_size\": 256, \"levels\": " + std::to_string(levels) +
         ", \"min_zoom\": 0, \"max_zoom\": " + std::to_string(levels - 1) + ", \"format\": \"" +
         format + "\", \"tiles\": \"{z}/{x}/{y}." + format + "\"}\n";
}

std::string viewer_page(const PyramidShape& shape, const std::string& base, std::int64_t width,
                        std::int64_t height, int levels, const std::string& format,
                        const std::string& script) {
  const std::string head =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + quoted(base) +
      "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<style>html, body, #view { margin: 0; width: 100%; height: 100%; background: #000; "
      "}</style>\n";
  // This form needs only `base` and `script`: the viewer reads the sizes and the format from the
  // .dzi file. The button images are expected in images/ beside the script.
  if (shape.layout == PyramidLayout::kDeepZoom) {
    return head + "<script src=\"" + quoted(script) +
           "\"></script>\n</head>\n<body>\n<div id=\"view\"></div>\n<script>\n"
           "window.viewer = OpenSeadragon({\n  id: \"view\",\n  prefixUrl: " +
           script_string(url_folder(script) + "images/") +
           ",\n  tileSources: " + script_string(base + ".dzi") +
           ",\n  showNavigationControl: false\n});\n</script>\n</body>\n</html>\n";
  }
  // The deepest zoom, where the image has its full size. The bounds are unprojected at this zoom
  // because width and height are pixels there. CRS.Simple counts upward, so the image lies below
  // zero: 1000 by 600 pixels in 3 levels, at zoom 2, run from (-150, 0) to (0, 250) in latitude
  // and longitude.
  const std::string zoom = std::to_string(levels - 1);
  const std::string css = url_folder(script) + "leaflet.css";
  return head + "<link rel=\"stylesheet\" href=\"" + quoted(css) + "\">\n<script src=\"" +
         quoted(script) +
         "\"></script>\n</head>\n<body>\n<div id=\"view\"></div>\n<script>\n"
         "// At zoom " +
         zoom +
         " a unit is a pixel of the image, whose top-left is (0, 0).\n"
         "var map = L.map(\"view\", {crs: L.CRS.Simple, minZoom: 0, maxZoom: " +
         zoom + "});\nvar bounds = L.latLngBounds(map.unproject([0, " + std::to_string(height) +
         "], " + zoom + "), map.unproject([" + std::to_string(width) + ", 0], " + zoom +
         "));\nwindow.layer = L.tileLayer(" + script_string(base + "/{z}/{x}/{y}." + format) +
         ", {\n  tileSize: 256, minZoom: 0, maxZoom: " + zoom + ", maxNativeZoom: " + zoom +
         ", noWrap: true, bounds: bounds\n}).addTo(map);\nmap.fitBounds(bounds);\n"
         "window.map = map;\n</script>\n</body>\n</html>\n";
}
