# Sparse n-gram extraction and its built-in byte-pair weight table.
velmora_library(pindle_ngrams
  SOURCES src/ngrams.cpp src/freq.cpp
  LIBS pindle_base)
