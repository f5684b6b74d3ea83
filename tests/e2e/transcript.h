#pragma once
// Pieces of the console transcript of tarnovex as seen through a pipe: a "$"
// prompt leaves its line open, so the next output carries on from it. The
// stubs of the harness print "[clear]" and "[ls]" for the screen clear and
// the directory listing.

#include <string>

namespace transcript {

inline const std::string showdir = "[clear]\n[ls]\n";

// Start-up, up to the open interval prompt.
inline std::string startup() {
  return showdir +
         "\n"
         " Tarnovex Version 10 Max Grid Cell =  20000 **********\n"
         "\n"
         "\n"
         " Program Tarnovex <compute> requires:\n"
         "\n"
         " [1] A casewise gridded temperature file with no\n"
         "     missing values, and one header line seperating\n"
         "     each cell or case containing the Longitude and\n"
         "     Latitude, separated by a comma or a space as the\n"
         "     first two strings on the line.\n"
         "\n"
         " [2] A gridded precipitation data file of the same\n"
         "     structure as the temperature file containing \n"
         "     grid or case records of equal length with the same\n"
         "     coordinates.\n"
         "\n"
         " [3] The correct fortran format string to read each\n"
         "     line of data (as real numbers) in both files. The \n"
         "     format strings can be different for each input file.\n"
         "\n"
         " [4] Lastly you must enter a value between 1 and 24 \n"
         "     representing the culmulative interval for which\n"
         "     the SPEI is calculated which can be done now.\n"
         "\n"
         "\n"
         "   > ENTER SPEI Cumulative Interval ==> ";
}

inline const std::string enjoy = "\n Enjoy ***********************************************\n";

// A name as a 40-character field shows it.
inline std::string field40(const std::string& name) {
  std::string s = name.substr(0, 40);
  s.resize(40, ' ');
  return s;
}

// One pass of a dialogue up to the open name prompt.
inline const std::string temperature_prompt =
    showdir + "\n Enter Temperature file name      ==> ";
inline const std::string precipitation_prompt =
    showdir + "\n Enter Precipitation file name    ==> ";

// After a name that does not exist, up to the open retry prompt.
inline std::string missing(const std::string& name) {
  return "  Warning\n"
         "\n"
         " This file " + field40(name) + "\n"
         " DOES NOT exist\n"
         "\n"
         " Hit [R]eturn to try again or bail out by typing [Q]uit\n"
         " Enter response ==> ";
}

inline const std::string temperature_menu =
    "\n Select Data Source\n  [1] CRU-UEA\n  [2] Other?  : ";
inline const std::string precipitation_menu =
    "\n Select Data Source\n  [1] CRU-UEA\n  [2] GPCC\n  [3] Other?  : ";

inline const std::string header_prompt =
    "\n Enter number of header lines at the top of\n"
    " the file to skip. If none enter zer[0] : ";

inline const std::string read_format_prompt = "\n Enter read format : ";

inline std::string preview_heading(const std::string& name) {
  return "\n Firt 5 lines of file " + field40(name) + "\n";
}

// The summary of a grid read; the precipitation one adds an empty line.
inline std::string summary(const std::string& name, int ncells, bool precipitation) {
  std::string n = std::to_string(ncells);
  return "\n    File : " + field40(name) + "\n    Successfully read.\n" +
         "    Number of grid cells = " + std::string(8 - n.size(), ' ') + n + "\n" +
         (precipitation ? "\n" : "");
}

inline std::string finish(int nruns) {
  std::string n = std::to_string(nruns);
  return "\n  Normal Termination of program\n    Number of Grid Cell processed are : " +
         std::string(8 - n.size(), ' ') + n + "\n";
}

// The fatal report on standard error.
inline std::string fatal(const std::string& message, const std::string& statement) {
  return "? Tarnovex run-time I/O error\n? " + message + "\n? " + statement + ",...\n";
}

}  // namespace transcript
