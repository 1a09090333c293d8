// Option parsing.
#pragma once
namespace qrn {
extern char *optarg;
extern int optind;
int qrnGetopt(int argc, char **argv, const char *opts);
}  // namespace qrn
