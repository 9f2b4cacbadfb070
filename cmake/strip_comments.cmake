# Copies a program that runs on servers without its comment lines (those whose first character other
# than a blank is "#"): they are for the reader, and the whole text goes to the server inside a command
# line, where every byte counts against its size and every quote in prose is one more for a login
# shell to misread. A line that starts with "#" inside a quoted text or a here-document would be
# dropped too, so the scripts keep none. Every other byte stays as it is.
#   cmake -DIN=<script> -DOUT=<copy> -P strip_comments.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" text)
# A newline before the first line, so that every line, the first one too, follows a newline.
string(PREPEND text "\n")
string(REGEX REPLACE "\n[ \t]*#[^\n]*" "" text "${text}")
string(SUBSTRING "${text}" 1 -1 text)
file(WRITE "${OUT}" "${text}")
