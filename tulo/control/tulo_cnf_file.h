// Configuration file reader: part of a tulo_cnf_t from a text file of
// "key = value" lines (port plan, number of media, test settings, processor
// numbers, peer and multicast addresses, per-media ports, QoS version and
// switches, message port base). The record must hold its defaults first;
// keys that do not appear leave their fields alone. Runs on the calling
// thread; log tag MAIN.
//
// Lines are read 255 characters at a time (a longer line is read in pieces,
// each taken as a line); "#" in the first column starts a comment. A line is
// matched against the keys by prefix, in table order; per-media keys name
// the media by the record's types ("audio", "video", the second video
// "video2", "fecc", "unkown").
#pragma once

#include <cstdint>

#include "tulo/control/tulo_cnf.h"

constexpr uint32_t TULO_CNF_LINE_SIZE = 256;

// 1 when the file was read and its local ports (and sig_local_port) are all
// different; -1 otherwise, the record then possibly partly updated.
[[nodiscard]] int32_t tulo_app_main_config_read_cnffile(const char* path, tulo_cnf_t* cnf);

// The value of one line: the text after its first "=", spaces and tabs
// skipped, up to a NUL, tab, line feed, carriage return, space or "#"; empty
// without "=". Terminates the line at its last byte first. 1, or -1 with a
// parse-error line when the value does not fit in value_size (or line_size).
[[nodiscard]] int32_t tulo_app_main_config_read_cnffile_parse_line(char* line, uint32_t line_size, char* value,
                                                                   uint32_t value_size);
