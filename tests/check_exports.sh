#!/usr/bin/env bash
# The library exports the entry points, the media functions and the named methods of Manage
# and SaveMP4, and nothing else of its own.
set -euo pipefail
lib=$1
[ "$(basename "$lib")" = vodevidedazod.so ] || { echo "unexpected file name: $lib"; exit 1; }

expected=$(cat <<'LIST'
Manage::Init(void (*)(char const*, char const*, char const*))
Manage::NewSaveMP4(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, int)
Manage::StopSaveMP4(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)
Manage::get_instance()
SaveMP4::SaveMP4(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, int, std::map<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::less<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >, std::allocator<std::pair<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > > >, std::map<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::less<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >, std::allocator<std::pair<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > > > >, void (*)(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >))
SaveMP4::Start()
SaveMP4::Stop()
SaveMP4::outFileThread(std::shared_ptr<InputWrapper>)
close_av_packet
close_input
close_output
finish_save_mp4_file
init_av_packet
init_input
init_output
init_save_mp4
new_save_mp4
open_and_probe
open_output
read_input
report_save_mp4_losses
save_mp4_current_id
log_save_mp4_messages
set_avdic
stop_save_mp4
write_frame
LIST
)
# Sanitizer builds add their runtime's hooks; they are not ours.
actual=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' \
  | grep -v -E '^(__asan|__ubsan|__tsan|__sanitizer|__lsan)' | c++filt | LC_ALL=C sort -u)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ (< expected, > actual):"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  exit 1
fi
echo "exports ok: $(printf '%s\n' "$actual" | wc -l) symbols"
