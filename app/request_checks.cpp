// SPDX-License-Identifier: Apache-2.0
#include "request_checks.h"

#include <cups/cups.h>

#include <cstring>
#include <set>
#include <string>

namespace tarnwel {

namespace {

// The operations whose texts the server keeps (a printer's location,
// organization, contact, ...): they go into the saved state, one a line.
bool keeps_texts(ipp_op_t op) {
    return op == IPP_OP_CREATE_PRINTER || op == IPP_OP_SET_PRINTER_ATTRIBUTES ||
           op == IPP_OP_SET_SYSTEM_ATTRIBUTES;
}

bool control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Why one value may not be taken, or empty. IPP's rules for the values the
// server keeps or writes anywhere: names (job-name, requesting-user-name,
// ...) of at most 255 octets without control characters; texts of at most
// 1023, with line ends only where nothing keeps them; keywords and URIs
// without control characters. (libcups's ippValidateAttributes is not used
// whole: 2.4's refuses language tags in capitals, "en-US", which clients
// send.)
std::string value_refusal(ipp_tag_t tag, const char* value, bool keptText) {
    if (!value)
        return "";
    size_t length = 0;
    bool anyControl = false, lineControl = false;
    for (const char* p = value; *p; p++, length++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (control(c)) {
            anyControl = true;
            if (c != '\t' && c != '\r' && c != '\n')
                lineControl = true;
        }
    }
    switch (tag) {
        case IPP_TAG_NAME:
        case IPP_TAG_NAMELANG:
            if (anyControl)
                return "bad name value - a control character";
            if (length > IPP_MAX_NAME - 1)
                return "bad name value - longer than " + std::to_string(IPP_MAX_NAME - 1) +
                       " octets";
            return "";
        case IPP_TAG_TEXT:
        case IPP_TAG_TEXTLANG:
            if (lineControl || (keptText && anyControl))
                return "bad text value - a " + std::string(keptText ? "line end or another " : "") +
                       "control character";
            if (length > IPP_MAX_TEXT - 1)
                return "bad text value - longer than " + std::to_string(IPP_MAX_TEXT - 1) +
                       " octets";
            return "";
        case IPP_TAG_KEYWORD:
        case IPP_TAG_URI:
        case IPP_TAG_URISCHEME:
        case IPP_TAG_CHARSET:
        case IPP_TAG_LANGUAGE:
        case IPP_TAG_MIMETYPE:
            if (anyControl)
                return "bad value - a control character";
            return "";
        default:
            return "";
    }
}

// Attributes and members the printer reads as a keyword or a name, found
// whatever their syntax: PAPPL 1.3.1 copies their first value as a string,
// and a value of another syntax (an octet string, an integer) has none; a
// job with such a media-type in its media-col crashed the server when it
// printed (AppServerFuzz).
bool read_as_string(const char* name) {
    static const char* const names[] = {"media",         "media-size-name", "media-source",
                                        "media-type",    "media-tracking",  "output-bin",
                                        "job-hold-until"};
    for (const char* n : names)
        if (!strcmp(n, name))
            return true;
    return false;
}

std::string refusal_in(ipp_t* ipp, bool keptTexts) {
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
        const ipp_tag_t tag = ippGetValueTag(a);
        const char* name = ippGetName(a) ? ippGetName(a) : "";
        if (read_as_string(name) && tag != IPP_TAG_KEYWORD && tag != IPP_TAG_NAME &&
            tag != IPP_TAG_NAMELANG)
            return "\"" + std::string(name) + "\": bad value - " + ippTagString(tag) +
                   " where a keyword or a name belongs.";
        for (int i = 0; i < ippGetCount(a); i++) {
            if (tag == IPP_TAG_BEGIN_COLLECTION) {
                const std::string why = refusal_in(ippGetCollection(a, i), keptTexts);
                if (!why.empty())
                    return why;
                continue;
            }
            const std::string why = value_refusal(tag, ippGetString(a, i, nullptr), keptTexts);
            if (!why.empty())
                return "\"" + std::string(name) + "\": " + why + ".";
        }
    }
    return "";
}

}  // namespace

std::string request_refusal(ipp_t* request) {
    if (!request)
        return "";
    // PAPPL 1.3.1 reads the subscription groups of a request in a loop that
    // never passes the separator between two of them: it adds answers for
    // ever, until the machine's memory is gone (AppServerFuzz found it).
    // One subscription group a request, as CUPS and every client send.
    //
    // An attribute named twice is refused too: PAPPL checks the first it
    // finds and a job keeps the one of the job group, so a media-col that
    // names no paper the printer has, sent after a good one in the operation
    // group, crashed the server when the job printed.
    bool subscriptions = false;
    std::set<std::string> names;
    for (ipp_attribute_t* a = ippFirstAttribute(request); a; a = ippNextAttribute(request)) {
        const char* name = ippGetName(a);
        if (ippGetGroupTag(a) == IPP_TAG_SUBSCRIPTION && name)
            subscriptions = true;
        else if (subscriptions && !name)
            return "The request has more than one subscription group; send one a request.";
        if (name && !names.insert(name).second)
            return "The request names \"" + std::string(name) + "\" twice.";
    }
    return refusal_in(request, keeps_texts(ippGetOperation(request)));
}

}  // namespace tarnwel
