// SPDX-License-Identifier: Apache-2.0
#include "request_checks.h"

#include <cups/cups.h>

namespace tarnwel {

namespace {

// The operations whose texts the server keeps (a printer's location,
// organization, contact, ...): they go into the saved state, one a line.
bool keeps_texts(ipp_op_t op) {
    return op == IPP_OP_CREATE_PRINTER || op == IPP_OP_SET_PRINTER_ATTRIBUTES ||
           op == IPP_OP_SET_SYSTEM_ATTRIBUTES;
}

// The first text value, in the attributes or their collections, that
// holds a control character; its attribute's name in `name`.
bool text_with_control_character(ipp_t* ipp, std::string& name) {
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
        const ipp_tag_t tag = ippGetValueTag(a);
        for (int i = 0; i < ippGetCount(a); i++) {
            if (tag == IPP_TAG_BEGIN_COLLECTION) {
                if (text_with_control_character(ippGetCollection(a, i), name))
                    return true;
                continue;
            }
            if (tag != IPP_TAG_TEXT && tag != IPP_TAG_TEXTLANG)
                continue;
            const char* value = ippGetString(a, i, nullptr);
            for (const char* p = value; p && *p; p++)
                if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
                    name = ippGetName(a) ? ippGetName(a) : "";
                    return true;
                }
        }
    }
    return false;
}

}  // namespace

std::string request_refusal(ipp_t* request) {
    if (!request)
        return "";
    if (!ippValidateAttributes(request))
        return cupsLastErrorString();
    std::string name;
    if (keeps_texts(ippGetOperation(request)) && text_with_control_character(request, name))
        return "\"" + name +
               "\": a text the server keeps may not hold a line end or another control "
               "character.";
    return "";
}

}  // namespace tarnwel
