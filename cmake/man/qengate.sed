# qengate's --help runs its example, exit statuses and guide together, one
# line each; in the manual page each is a paragraph of its own.
s/^\(Example\|Exit status\|Guide\): /\n\1:\n/
