// A picture's calibration, the size of its pixel in physical units, read where image tools
// themselves apply it: an ImageJ TIFF's unit with its X/YResolution, and OME-XML's
// PhysicalSizeX/Y, an Aperio slide's MPP (with its AppMag as the objective power). Bare resolutions (72, 96 or 300 dots per inch from GIMP, Photoshop or Pillow,
// a PNG's pHYs) describe a printer, not the subject, and are never taken.
#pragma once

#include <string_view>

#include "imageio/image.h"

// From a TIFF page's ImageDescription and its XResolution and YResolution (pixels a unit; 0 when
// absent). Sets info.pixel_width, pixel_height and unit when the description calibrates the page.
// `resolution_unit` is the TIFF's ResolutionUnit (1 none, 2 inch, 3 centimetre).
void tiff_calibration(std::string_view description, double x_resolution, double y_resolution, int resolution_unit,
                      ImageInfo& info);
