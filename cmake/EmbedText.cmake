# Writes a C++ unit that holds a text file as one array: -DINPUT= -DOUTPUT= -DNAME=
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; edit that file instead.\nnamespace zarvo {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"zarvo-embedded(${text})zarvo-embedded\";\n}  // namespace zarvo\n")
