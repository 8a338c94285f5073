// SPDX-License-Identifier: Apache-2.0
#include "state_records.h"

#include <strings.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>

namespace tarnwel {

namespace {

// Whether `d` is one of `names`, as PAPPL compares directives (in any case).
bool one_of(const std::string& d, std::initializer_list<const char*> names) {
    // Stops at the first name that matches; the match ignores case, so "location" counts as
    // "Location", and an empty list matches nothing.
    for (const char* n : names)
        if (strcasecmp(d.c_str(), n) == 0)
            return true;
    return false;
}

// The directives PAPPL writes as name="value" pairs, whose values it quotes
// (a quote or backslash in a value escaped with a backslash).
bool has_quoted_values(const std::string& d) {
    // The directive is the text before a record's first space, so "<Printer" keeps its angle
    // bracket. Any directive whose first 15 characters are "media-col-ready", in any case, counts,
    // whatever follows them.
    return one_of(d, {"<Printer", "Job", "Contact", "media-col-default"}) ||
           strncasecmp(d.c_str(), "media-col-ready", 15) == 0;
}

// The directives PAPPL writes outside a printer.
bool system_directive(const std::string& d) {
    // Several names (Contact, Location and others) are also printer directives; mend_state chooses
    // between the two lists by whether a printer is open.
    return one_of(d, {"DNSSDName", "Location", "Geolocation", "Organization", "OrganizationalUnit",
                      "Contact", "AdminGroup", "DefaultPrintGroup", "Password", "DefaultPrinterID",
                      "MaxImageSize", "NextPrinterID", "UUID"});
}

// The directives PAPPL writes inside a printer (besides "Job").
bool printer_directive(const std::string& d) {
    // Named directives match in any case, but the "-default" rule below is case-sensitive:
    // "media-default" passes, while "Media-default" and "MEDIA-DEFAULT" do not.
    if (one_of(d, {"DNSSDName", "Location", "Geolocation", "Organization", "OrganizationalUnit",
                   "Contact", "HoldNewJobs", "PrintGroup", "MaxActiveJobs", "MaxCompletedJobs",
                   "NextJobId", "ImpressionsCompleted", "label-mode-configured",
                   "label-tear-offset-configured", "printer-darkness-configured"}) ||
        strncasecmp(d.c_str(), "media-col-ready", 15) == 0)
        return true;
    // A setting's default: a keyword before "-default".
    const std::string suffix = "-default";
    // At least one character must come before the suffix: "-default" alone is refused.
    if (d.size() <= suffix.size() ||
        d.compare(d.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // Only the characters before the suffix are checked: lowercase letters, digits and hyphens.
    // For example, "print_speed-default" fails on the underscore.
    for (size_t i = 0; i + suffix.size() < d.size(); i++)
        if (!((d[i] >= 'a' && d[i] <= 'z') || (d[i] >= '0' && d[i] <= '9') || d[i] == '-'))
            return false;
    return true;
}

// The directives whose value PAPPL reads as a number.
bool numeric_directive(const std::string& d) {
    // mend_state checks these values with is_integer(value, false), so a minus sign is allowed.
    // The two "-default" names here are also accepted by printer_directive's suffix rule.
    return one_of(
        d, {"DefaultPrinterID", "NextPrinterID", "MaxActiveJobs", "MaxCompletedJobs", "NextJobId",
            "ImpressionsCompleted", "label-tear-offset-configured", "printer-darkness-configured",
            "print-darkness-default", "print-speed-default"});
}

// The text may be at most 10 characters, sign included. With `positive`, a minus sign is refused
// and the value must be above zero. For example, "-5" passes only without `positive`, "0" and
// "000" fail with it, "007" passes, and "+5", "-" and "" always fail.
bool is_integer(const std::string& text, bool positive) {
    if (text.empty() || text.size() > 10)
        return false;
    size_t i = text[0] == '-' && !positive ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    // With `positive`, the text is all digits by now, so atol only rules out zero.
    return !positive || atol(text.c_str()) > 0;
}

// The name="value" pairs of a quoted record, as cupsParseOptions reads
// them; false if the record is not made of such pairs alone.
bool parse_pairs(const std::string& text, std::map<std::string, std::string>& pairs,
                 size_t& count) {
    // Empty or all-space text succeeds with count 0. A name given twice keeps its last value in
    // `pairs` but is counted twice, so `count` can exceed pairs.size(). For example, `id="3"
    // name="a b"` gives id=3 and name=a b, with count 2.
    size_t i = 0;
    count = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            i++;
        if (i == text.size())
            break;
        size_t eq = text.find('=', i);
        // The name runs from here to the next '='. In `abc def="x"`, it is "abc def", which is
        // refused below for its space.
        if (eq == std::string::npos || eq == i)
            return false;
        std::string name = text.substr(i, eq - i);
        if (name.find_first_of(" \"\\") != std::string::npos)
            return false;
        i = eq + 1;
        // Every value must be quoted, starting right after the '='. `id=3` is refused.
        if (i >= text.size() || text[i] != '"')
            return false;
        std::string value;
        // A backslash takes the next character as it is: `a\"b` gives a"b. A backslash that is the
        // text's last character is kept, and the missing closing quote then refuses the text.
        for (i++; i < text.size() && text[i] != '"'; i++) {
            if (text[i] == '\\' && i + 1 < text.size())
                i++;
            value += text[i];
        }
        if (i >= text.size())
            return false;  // no closing quote
        i++;
        // Only a space or the end of the text may follow a closing quote: `a="x"b` is refused.
        if (i < text.size() && text[i] != ' ')
            return false;
        pairs[name] = value;
        count++;
    }
    return true;
}

// Tab counts as a control character. Bytes from 0x80 up, as in UTF-8 names, pass.
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The end of the record that starts at `at`: its line's end, or, for a
// record whose quoted value runs over line ends, the end of the line where
// that value closes (or the end of the text).
size_t record_end(const std::string& text, size_t at) {
    // For a directive without quoted values, the record is its line. When no space comes before
    // the line end, the line end bounds the directive.
    size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos)
        lineEnd = text.size();
    size_t space = text.find(' ', at);
    std::string directive = text.substr(at, std::min(space, lineEnd) - at);
    if (!has_quoted_values(directive))
        return lineEnd;
    bool quoted = false;
    // The scan tracks whether it is inside quotes. In `Job name="a` newline `b" id="1"`, the inner
    // newline lies inside quotes, so the record ends at the second line's newline. A quote that
    // never closes makes the rest of the text one record.
    for (size_t i = at; i < text.size(); i++) {
        char c = text[i];
        if (!quoted && c == '\n')
            return i;
        // Inside quotes, a backslash skips the next character, even a quote or a newline, as
        // parse_pairs reads escapes.
        if (quoted && c == '\\') {
            i++;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
    }
    return text.size();
}

}  // namespace

// The length is kept, and bytes from 0x80 up are unchanged: "a\nb" becomes "a b".
std::string state_safe(const std::string& value) {
    std::string safe = value;
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return safe;
}

std::string mend_state(const std::string& text, std::vector<std::string>& complaints) {
    std::string out;
    std::set<std::string> printerIds;
    // inPrinter means a "<Printer" was seen and not yet closed. skippingPrinter means that printer
    // was refused, so its lines up to its end are dropped. Each printer's job IDs are gathered in
    // jobIds.
    bool inPrinter = false, skippingPrinter = false;
    std::set<std::string> jobIds;
    int lineNumber = 1;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = record_end(text, at);
        const std::string record = text.substr(at, end - at);
        const int firstLine = lineNumber;
        for (size_t i = at; i < end && i < text.size(); i++)
            lineNumber += text[i] == '\n';
        lineNumber++;
        at = end + 1;

        auto refuse = [&](const std::string& why) {
            complaints.push_back("Line " + std::to_string(firstLine) +
                                 " of the state skipped: " + why + ".");
        };
        // A blank line is dropped silently and gives no complaint.
        if (record.empty())
            continue;
        if (record.find('\n') != std::string::npos) {
            // lineNumber - firstLine - 1 is the number of newlines inside the record: 5 - 3 - 1
            // gives 1 for the two-line example.
            refuse("a quoted value runs over " + std::to_string(lineNumber - firstLine - 1) +
                   " line end(s)");
            continue;
        }
        if (has_control_character(record)) {
            refuse("it holds a control character");
            continue;
        }
        if (record.size() > kMaxStateLine) {
            refuse("it is longer than " + std::to_string(kMaxStateLine) + " characters");
            continue;
        }
        const size_t space = record.find(' ');
        const std::string directive = record.substr(0, space);
        // A record without a space has an empty value.
        std::string value = space == std::string::npos ? "" : record.substr(space + 1);

        if (strcasecmp(directive.c_str(), "<Printer") == 0) {
            // Only a kept printer is closed here; a refused one never wrote its opening line.
            if (inPrinter && !skippingPrinter) {
                // The printer before was never closed: close it here.
                complaints.push_back("Line " + std::to_string(firstLine) +
                                     " of the state: a printer that was not closed is closed.");
                out += "</Printer>\n";
            }
            inPrinter = true;
            // skippingPrinter is set before the checks, so any refusal below drops every later
            // line of this printer. Job IDs start afresh for each printer.
            skippingPrinter = true;
            jobIds.clear();
            std::map<std::string, std::string> pairs;
            size_t count = 0;
            // The value must end in '>', which is cut off before the pairs are read: `id="1"
            // name="P" did="" uri="..." driver="d">`.
            if (value.empty() || value.back() != '>' ||
                !parse_pairs(value.substr(0, value.size() - 1), pairs, count)) {
                refuse("a printer whose line cannot be read, with its jobs");
                continue;
            }
            // Exactly five pairs are required, so a pair given twice or an extra pair refuses the
            // printer. The did value may be empty.
            if (count != 5 || !pairs.count("id") || !pairs.count("name") || !pairs.count("did") ||
                !pairs.count("uri") || !pairs.count("driver") || pairs["name"].empty() ||
                pairs["uri"].empty() || pairs["driver"].empty() || !is_integer(pairs["id"], true)) {
                refuse("a printer without its ID, name, device or driver, with its jobs");
                continue;
            }
            // The first printer with an ID is kept, and a later one with the same ID text is
            // dropped with its jobs.
            if (!printerIds.insert(pairs["id"]).second) {
                refuse("a second printer with ID " + pairs["id"] + ", with its jobs");
                continue;
            }
            skippingPrinter = false;
            out += record + "\n";
            continue;
        }
        // The end of a refused printer is dropped with it, and clears skipping, so later top-level
        // lines are read again.
        if (strcasecmp(directive.c_str(), "</Printer>") == 0) {
            if (!inPrinter) {
                refuse("the end of a printer that did not begin");
                continue;
            }
            inPrinter = false;
            if (!skippingPrinter)
                out += record + "\n";
            skippingPrinter = false;
            continue;
        }
        // No complaint is given per line here; the printer's own refusal covered them.
        if (skippingPrinter)
            continue;  // (said once, for the printer)

        if (strcasecmp(directive.c_str(), "Job") == 0) {
            if (!inPrinter) {
                refuse("a job outside any printer");
                continue;
            }
            std::map<std::string, std::string> pairs;
            size_t count = 0;
            // pairs["id"] adds an empty entry when id is missing, and is_integer then refuses it.
            if (!parse_pairs(value, pairs, count) || !is_integer(pairs["id"], true) ||
                !pairs.count("name") || !pairs.count("username") || !pairs.count("format")) {
                refuse("a job whose line cannot be read");
                continue;
            }
            bool numbers = true;
            // These fields are checked only when present, and they may be negative.
            for (const char* n : {"state", "state_reasons", "created", "processing", "completed",
                                  "impressions", "imcompleted"})
                if (pairs.count(n) && !is_integer(pairs[n], false))
                    numbers = false;
            if (!numbers) {
                refuse("a job with a state or time that is not a number");
                continue;
            }
            if (!jobIds.insert(pairs["id"]).second) {
                refuse("a second job with ID " + pairs["id"]);
                continue;
            }
            out += record + "\n";
            continue;
        }
        // "Job", "<Printer" and "</Printer>" were handled above, so only settings reach this
        // check, judged by whether a printer is open.
        const bool known = inPrinter ? printer_directive(directive) : system_directive(directive);
        if (!known) {
            refuse("\"" + directive + "\" is not a setting the server saves " +
                   (inPrinter ? "for a printer" : "for itself"));
            continue;
        }
        if (numeric_directive(directive) && !is_integer(value, false)) {
            refuse("\"" + directive + "\" is not a number");
            continue;
        }
        // The quoted directives left here are Contact, media-col-default and the media-col-ready
        // ones. Their value must read as name="value" pairs alone.
        if (has_quoted_values(directive)) {
            std::map<std::string, std::string> pairs;
            size_t count = 0;
            if (!parse_pairs(value, pairs, count)) {
                refuse("\"" + directive + "\" cannot be read");
                continue;
            }
        }
        // A kept record keeps its bytes and always gets a newline, even as the text's last line.
        out += record + "\n";
    }
    // A printer kept but never closed gets its end, as a new "<Printer" would have given it.
    if (inPrinter && !skippingPrinter) {
        complaints.push_back("The state ends inside a printer: it is closed.");
        out += "</Printer>\n";
    }
    return out;
}

}  // namespace tarnwel
