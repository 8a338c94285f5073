// SPDX-License-Identifier: Apache-2.0
// What a client asks for with "all" and something more ("all" and
// media-col-database, as CUPS asks when it makes a queue's PPD and as its ipp
// backend asks) is everything, and the more. libcups 2.4's
// ippCreateRequestedArray, which PAPPL asks what a request wants, spells
// "all" out from its own lists of attribute names when it comes with other
// values, and those lists lack what IPP registered later and what a printer
// adds of its own: the answer left out 23 attributes of the plain "all"
// answer, among them printer-strings-uri and print-darkness-default, so CUPS
// never learnt them. Asking for both the printer-description and job-template
// groups (cupsCopyDestInfo, every print dialog) is asking for all as well.
//
// For such a request the stand-in gives PAPPL a list that holds every name,
// but media-col-database unless it is asked for by name (PAPPL leaves it out
// of "all"): PAPPL only ever looks names up in it
// (AppAttributes.AllAndMoreHoldsEveryAttributeOfAll).
#include <cups/cups.h>

#include <cstring>

#include "pappl/interpose.h"

namespace {

constexpr const char* kAll = "all";

// Any name is found in the list...
int every_name(void*, void*, void*) {
    return 0;
}

// ... or any but media-col-database.
int every_name_but_the_database(void* a, void* b, void*) {
    return strcmp(static_cast<const char*>(a), "media-col-database") == 0 ||
           strcmp(static_cast<const char*>(b), "media-col-database") == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) cups_array_t* ippCreateRequestedArray(
    ipp_t* request) {
    using Create = cups_array_t* (*)(ipp_t*);
    static const Create cups = tarnwel::next_definition<Create>("ippCreateRequestedArray");
    ipp_attribute_t* asked = ippFindAttribute(request, "requested-attributes", IPP_TAG_KEYWORD);
    const int count = ippGetCount(asked);
    bool all = false, description = false, jobTemplate = false, database = false;
    for (int i = 0; i < count; i++) {
        const char* value = ippGetString(asked, i, nullptr);
        if (!value)
            continue;
        all = all || strcmp(value, "all") == 0;
        description = description || strcmp(value, "printer-description") == 0;
        jobTemplate = jobTemplate || strcmp(value, "job-template") == 0;
        database = database || strcmp(value, "media-col-database") == 0;
    }
    const ipp_op_t op = ippGetOperation(request);
    const bool printerQuery = op == IPP_OP_GET_PRINTER_ATTRIBUTES || op == IPP_OP_GET_PRINTERS;
    if (count < 2 || !(all || (printerQuery && description && jobTemplate)))
        return cups(request);
    cups_array_t* everything = cupsArrayNew3(database ? every_name : every_name_but_the_database,
                                             nullptr, nullptr, 0, nullptr, nullptr);
    cupsArrayAdd(everything, const_cast<char*>(kAll));
    return everything;
}
