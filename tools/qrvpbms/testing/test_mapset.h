// The test mapset of the load-module tests and the hostile-input test.
#pragma once

#include <string>

#include "tools/qrvpbms/testing/import_helpers.h"

namespace qrv::bms_import::testing {

// Basic and extended maps, MAPATTS and DSATTS, OCCURS, TIOAPFX, a header map and a trailer
// map with JUSTIFY=LAST, NEXT and SAME, numbered LINE and COLUMN, INITIAL, XINIT, IC, FSET,
// colours, unnamed constants and a LENGTH-0 stopper.
inline std::string test_source() {
  return stmt("TSTSET", "QRVMSD", "TYPE=MAP,CTRL=(FREEKB),COLOR=GREEN,TIOAPFX=YES") +
         stmt("BASIC", "QRVMDI", "SIZE=(10,80),LINE=3,COLUMN=1,CTRL=(FRSET)") +
         stmt("", "QRVMDF", "POS=(1,2),ATTRB=(ASKIP,BRT),INITIAL='TITLE'") +
         stmt("NAME", "QRVMDF", "POS=(2,10),LENGTH=8,ATTRB=(UNPROT,IC,FSET),INITIAL='ABC'") +
         stmt("", "QRVMDF", "POS=(2,19),LENGTH=0") +
         stmt("AMT", "QRVMDF", "POS=(3,10),LENGTH=6,ATTRB=(UNPROT,NUM),JUSTIFY=(RIGHT,ZERO)") +
         stmt("LIST", "QRVMDF", "POS=(5,2),LENGTH=4,OCCURS=3,ATTRB=PROT,XINIT='C1C2'") +
         stmt("EXT", "QRVMDI",
              "SIZE=(5,40),LINE=NEXT,COLUMN=SAME,EXTATT=YES,MAPATTS=(COLOR,HILIGHT),DSATTS=(COLOR)") +
         stmt("F1", "QRVMDF", "POS=(1,1),LENGTH=5,COLOR=RED,HILIGHT=REVERSE,ATTRB=UNPROT") +
         stmt("", "QRVMDF", "POS=(2,1),INITIAL='BLUE',COLOR=BLUE") +
         stmt("", "QRVMDF", "POS=(3,1),INITIAL='PLAIN'") +
         stmt("HDR", "QRVMDI", "SIZE=(2,80),HEADER=YES,JUSTIFY=(FIRST)") +
         stmt("", "QRVMDF", "POS=(1,1),INITIAL='HEADER'") +
         stmt("TRL", "QRVMDI", "SIZE=(3,80),TRAILER=YES,JUSTIFY=(LAST)") +
         stmt("", "QRVMDF", "POS=(1,1),INITIAL='TRAILER'") +
         stmt("NUM", "QRVMDI", "SIZE=(4,40),LINE=5,COLUMN=20,EXTATT=MAPONLY") +
         stmt("V1", "QRVMDF", "POS=(1,1),LENGTH=3,VALIDN=MUSTFILL,PS=8,ATTRB=(UNPROT,DRK)") +
         stmt("", "QRVMDF", "POS=(2,1),INITIAL='NUMBERED'");
}

}  // namespace qrv::bms_import::testing
