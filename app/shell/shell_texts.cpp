/*
 * Builds the shell's dialog texts as one plain struct. The texts that follow the interface
 * language come from currentTexts(); the product title, the two error texts and the start-up hints
 * are fixed literals that ignore it.
 */
#include "shell/shell_texts.h"

#include "texts/localization_scope.h"

namespace corvanta {

ShellTexts shellTexts()
{
    // Looked up on each call and copied into the result, so a struct kept across a language change
    // still holds the old texts.
    const AppLocalizations &l = currentTexts();
    ShellTexts t;
    t.appAlreadyRunning = l.appAlreadyRunningText();
    t.anotherInstanceActive = l.anotherInstanceActiveText();
    t.ok = l.okText();
    t.fullDiskAccess = l.fullDiskAccessText();
    t.fullDiskAccessSteps = l.fullDiskAccessStepsText();
    t.later = l.laterText();
    t.openSettings = l.openSettingsText();
    t.startupErrorTitle = QStringLiteral("Corvanta");
    t.startupErrorText = QStringLiteral("Il catalogo non può essere aperto:\n\n");
    t.supportFolderErrorText
        = QStringLiteral("La cartella dei dati di Corvanta non è scrivibile, il programma si chiude:\n\n");
    // Fixed Italian texts in every language.
    t.startupHints[0] = QStringLiteral(
        "Indicizzare dischi di rete (NAS, cartelle condivise) è più lento di un disco locale: l'impronta di ogni file "
        "va calcolata leggendolo via rete. Con tante partizioni di rete, conviene farle partire una alla volta.");
    // toggleStartupHint() steps through the hints modulo 2, so a third hint needs that number and
    // the array size changed too.
    t.startupHints[1] = QStringLiteral(
        "Puoi sempre cambiare idea dopo: in Gestione Volumi puoi riconvertire un disco già indicizzato in disco "
        "Archivio o di Backup, senza doverlo riconnettere.");
    return t;
}

} // namespace corvanta
