// undelivered.h - the subscribers whose copy did not go, and why.
//   note_undelivered(position, reason)  one more, by its place in key order
//   undelivered_count()
//   undelivered_for_now()  some of them failed only for now (4.x.x)
//   report_undelivered()   on standard error, bounded whatever the list's
//                          size: the first few reasons in full, each with
//                          its first recipient and how many share it, then
//                          one line for the rest
//   for_each_undelivered(visit)  visit(address, reason) in key order
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

void note_undelivered(std::int32_t position, std::uint32_t reason);
std::size_t undelivered_count();
bool undelivered_for_now();
void report_undelivered();
void for_each_undelivered(const std::function<void(std::string_view, std::uint32_t)>& visit);
