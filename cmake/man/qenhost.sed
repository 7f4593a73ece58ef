# qenhost's --help shows example lines under an option, indented past the
# option column; help2man would take them for options of their own. Moved
# to the description's column and marked as examples, they stay in the
# option's description.
/^ \{25,\}--/{
  s/^ *//
  s/  \+/; /g
  s/^/                        e.g. /
}
