// Shared ownership of the media records: one allocation holds the record and its reference
// count, and the record's close function runs when the last reference goes.
#ifndef VDZ_MEDIA_MEDIA_RECORDS_H
#define VDZ_MEDIA_MEDIA_RECORDS_H

#include <memory>
#include <string>

#include "vodevidedazod.h"

// Null when the packet block cannot be allocated.
std::shared_ptr<AVPacketWrapper> make_packet_record();
std::shared_ptr<InputWrapper> make_input_record(const std::string& url);
std::shared_ptr<OutputWrapper> make_output_record(InputWrapper* input, const std::string& path);

#endif
