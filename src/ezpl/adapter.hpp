#pragma once

#include "ezpl/job.hpp"
#include "ezpl/types.hpp"

namespace vantrel::ezpl::adapter {

// Turns a label into an EZPL job: texts and images are rasterized here and downloaded as one-bit BMP
// files under bitmap names, barcodes, QR codes, lines and rectangles become native commands, ellipses
// are left out. Never fails: an element that cannot be rendered is logged and left out.
JobData generate_ezpl_with_settings(const LabelTemplate& label, const Variables& variables,
                                    const PrinterSettingsReq& settings);

}  // namespace vantrel::ezpl::adapter
