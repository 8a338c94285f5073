// SPDX-License-Identifier: Apache-2.0
#include "models.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnwel {

const char kMake[] = "Tarnwel";

// Rows are driver, model, make and model, device ID, PPD and pages per minute; the model string
// must equal the device ID's MDL value for model_for_device_id to find the row.
const Model kModels[] = {
    {"tnml20", "Mono Laser 20", "Tarnwel Mono Laser 20",
     "MFG:Tarnwel;MDL:Mono Laser 20;CMD:TARNWEL;", "tnml20.ppd", 20},
    {"tnml24p", "Mono Laser 24 Pro", "Tarnwel Mono Laser 24 Pro",
     "MFG:Tarnwel;MDL:Mono Laser 24 Pro;CMD:TARNWEL;", "tnml24p.ppd", 24},
};
// The count follows the table, so a new row needs no other change; main registers one driver for
// each row.
const size_t kNumModels = sizeof(kModels) / sizeof(kModels[0]);

// Sizes are in points, rounded to whole points: A4's 210 mm is 595.3 pt and is kept as 595, and
// Letter's 8.5 in is 612.
const MediaSize kMediaSizes[] = {
    {"Letter", "na_letter_8.5x11in", 612, 792},
    {"Legal", "na_legal_8.5x14in", 612, 1008},
    {"Executive", "na_executive_7.25x10.5in", 522, 756},
    {"A4", "iso_a4_210x297mm", 595, 842},
    {"A5", "iso_a5_148x210mm", 420, 595},
    {"A6", "iso_a6_105x148mm", 297, 420},
    {"B5", "jis_b5_182x257mm", 516, 729},
    {"Env10", "na_number-10_4.125x9.5in", 297, 684},
    {"EnvDL", "iso_dl_110x220mm", 312, 624},
    {"EnvC5", "iso_c5_162x229mm", 459, 649},
    {"EnvMonarch", "na_monarch_3.875x7.5in", 279, 540},
};
const size_t kNumMediaSizes = sizeof(kMediaSizes) / sizeof(kMediaSizes[0]);
// This is the Letter row's PWG name; main passes it to pwgMediaForPWG for the default media's
// dimensions.
const char kDefaultMedia[] = "na_letter_8.5x11in";
const char kCustomMin[] = "custom_min_3x5in";
// The custom range runs from 3x5 in up to 8.5x14 in, which is Legal's size.
const char kCustomMax[] = "custom_max_8.5x14in";

// print-darkness runs from -100 (lightest) to 100 (darkest) with 0 as the
// printer's normal; five evenly spaced values name the five levels.
const DensityLevel kDensityLevels[] = {
    {"Light", -100, "Lightest (saves toner)"},
    {"MediumLight", -50, "Lighter"},
    {"Medium", 0, "Normal"},
    {"MediumDark", 50, "Darker"},
    {"Dark", 100, "Darkest"},
};
// main offers this many darkness steps (five) as darkness_supported.
const size_t kNumDensityLevels = sizeof(kDensityLevels) / sizeof(kDensityLevels[0]);
// 0 is the darkness of the Medium row.
const int kDefaultDarkness = 0;

const PaperWeight kPaperWeights[] = {
    {"Medium", "stationery", "Plain (60-90 g/m²)"},
    {"MediumHeavy", "stationery-heavyweight", "Thick (90-120 g/m²)"},
    {"VeryHeavy", "cardstock", "Heavy (card stock, 120-163 g/m²)"},
};
const size_t kNumPaperWeights = sizeof(kPaperWeights) / sizeof(kPaperWeights[0]);
// This is the first row's media type, the plain paper that the lookups below fall back to.
const char kDefaultMediaType[] = "stationery";

const SidesChoice kSidesChoices[] = {
    {"None", "one-sided", "Off"},
    {"DuplexNoTumble", "two-sided-long-edge", "Long edge (turn pages like a book)"},
    {"DuplexTumble", "two-sided-short-edge", "Short edge (flip pages like a notepad)"},
};
const size_t kNumSidesChoices = sizeof(kSidesChoices) / sizeof(kSidesChoices[0]);

const OptionLabel kOptionLabels[] = {
    {"ModelName", "Printer model"},    {"PageSize", "Paper size"},
    {"PaperWeight", "Paper weight"},   {"Duplex", "Two-sided printing"},
    {"PrintDensity", "Print density"},
};
const size_t kNumOptionLabels = sizeof(kOptionLabels) / sizeof(kOptionLabels[0]);

// A null driver name matches no row and is never passed to strcmp.
const Model* find_model(const char* driver) {
    for (const Model& m : kModels)
        if (driver && strcmp(driver, m.driver) == 0)
            return &m;
    return nullptr;
}

// The value of one key of an IEEE-1284 device ID ("MFG:...;MDL:...;"),
// accepting the long key names some printers send.
static std::string device_id_value(const char* id, const char* key, const char* longKey) {
    // A null ID reads as an empty one, so every key gives an empty value.
    std::string s(id ? id : "");
    size_t pos = 0;
    // Items split at ';' and then at their first ':', so a value may hold colons. Only leading
    // spaces of a key are dropped, and keys compare without case: " MDL:Mono Laser 20" gives "Mono
    // Laser 20". A last item without ';' ends at the string's end.
    while (pos < s.size()) {
        size_t end = s.find(';', pos);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(pos, end - pos);
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            std::string k = item.substr(0, colon);
            while (!k.empty() && k.front() == ' ')
                k.erase(0, 1);
            if (strcasecmp(k.c_str(), key) == 0 || strcasecmp(k.c_str(), longKey) == 0)
                return item.substr(colon + 1);
        }
        pos = end + 1;
    }
    return "";
}

const Model* model_for_device_id(const char* deviceId) {
    std::string mfg = device_id_value(deviceId, "MFG", "MANUFACTURER");
    std::string mdl = device_id_value(deviceId, "MDL", "MODEL");
    // A missing MFG gives an empty string, which fails this test.
    if (strcasecmp(mfg.c_str(), kMake) != 0)
        return nullptr;
    for (const Model& m : kModels)
        if (strcasecmp(mdl.c_str(), m.model) == 0)
            return &m;
    return nullptr;
}

// The strict < keeps the earlier, lighter level on a tie: 25 lies as near 0 as 50 and gives
// "Medium". Values past the ends clamp to them, so 150 gives "Dark".
const char* density_choice(int darkness) {
    const DensityLevel* best = &kDensityLevels[0];
    for (const DensityLevel& level : kDensityLevels)
        if (std::abs(level.darkness - darkness) < std::abs(best->darkness - darkness))
            best = &level;
    return best->choice;
}

bool known_media_type(const char* mediaType) {
    for (const PaperWeight& w : kPaperWeights)
        if (mediaType && strcmp(mediaType, w.mediaType) == 0)
            return true;
    return false;
}

// rfind(prefix, 0) == 0 tests for a prefix. "labels-glossy" gives cardstock, "envelope-plain"
// gives stationery-heavyweight, and "stationery-lightweight" or null gives stationery. A known
// type comes back as the caller's own pointer.
const char* nearest_media_type(const char* mediaType) {
    const std::string type = mediaType ? mediaType : "";
    const auto starts = [&](const char* prefix) { return type.rfind(prefix, 0) == 0; };
    if (known_media_type(mediaType))
        return mediaType;
    if (starts("photographic") || starts("cardstock") || starts("labels") || starts("cover") ||
        starts("tab-stock") || starts("disc"))
        return "cardstock";
    if (starts("envelope") || starts("stationery-heavyweight") || starts("stationery-coated") ||
        starts("stationery-fine"))
        return "stationery-heavyweight";
    return "stationery";
}

const char* paper_weight_choice(const char* mediaType) {
    for (const PaperWeight& w : kPaperWeights)
        if (mediaType && strcmp(mediaType, w.mediaType) == 0)
            return w.choice;
    // An unknown or null type gives the first row's choice, "Medium".
    return kPaperWeights[0].choice;
}

// Custom sizes, unknown names and null match no row and give null.
const MediaSize* ppd_media(const char* pwgName) {
    for (const MediaSize& m : kMediaSizes)
        if (pwgName && strcmp(pwgName, m.pwgName) == 0)
            return &m;
    return nullptr;
}

const char* ppd_media_name(const char* pwgName) {
    const MediaSize* m = ppd_media(pwgName);
    return m ? m->ppdName : nullptr;
}

}  // namespace tarnwel
