#pragma once

#include "core/error.hpp"
#include "ezpl/job.hpp"
#include "ezpl/types.hpp"

namespace vantrel::ezpl::adapter {

// Turns a label into an EZPL job: texts and images are rasterized here and downloaded as one-bit BMP
// files under bitmap names, barcodes, QR codes, lines and rectangles become native commands, ellipses
// are left out. Never fails: an element that cannot be rendered is logged and left out.
JobData generate_ezpl_with_settings(const LabelTemplate& label, const Variables& variables,
                                    const PrinterSettingsReq& settings);

// The same within a print job's memory budget: the pictures and text bitmaps it holds and the job's own
// bytes count against it, and an element that would pass it is refused like any other that cannot be
// rendered. Fails only when the job's own bytes would pass it. On success the job's buffer stays
// counted in `memory`. (The form above gives a job its own budget, and an empty job on that failure.)
Result<JobData> generate_ezpl_with_settings(const LabelTemplate& label, const Variables& variables,
                                            const PrinterSettingsReq& settings, render::MemoryBudget& memory);

}  // namespace vantrel::ezpl::adapter
